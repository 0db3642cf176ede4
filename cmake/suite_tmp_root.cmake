# Makes an empty common root for the temporary folders of the suite's tests.
file(REMOVE_RECURSE ${ROOT})
file(MAKE_DIRECTORY ${ROOT})

# Sources of one target that cannot share a unity batch (see unity.cmake):
# tillpost_unity_apart(<folder of the target's CMakeLists.txt> <sources...>)
# keeps every two of the list apart; tillpost_unity_alone compiles a source
# on its own.

# <asm/termbits.h> against <termios.h>; the clock's and the paths' overrides.
tillpost_unity_apart(platform src/serial_baud.cpp src/serial_port.cpp src/pseudo_terminal.cpp)
tillpost_unity_apart(platform src/clock.cpp src/paths.cpp)

tillpost_unity_alone(foundation src/log.cpp)

tillpost_unity_alone(simulators/gate src/gate_server.cpp src/test_ca.cpp)
# Linked by a fuzz target without the spreadsheet library it uses.
tillpost_unity_alone(cashier/ui/report src/report_export.cpp)

// Tillsql: runs the payment pages' SQL for the workstation, which starts it
// with its end of a socket as descriptor 3 and bounds it.
#include "page_sql/page_worker.h"

int main(int argc, char** argv) { return tp::RunPageWorker(3, argc, argv); }

// Tillreport: lays out a payment page's report for the workstation, which
// starts it with its end of a socket as descriptor 3 and ends it at will.
#include "report/report_layout.h"

int main(int argc, char** argv) { return tp::RunReportLayout(3, argc, argv); }

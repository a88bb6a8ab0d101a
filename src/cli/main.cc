/*
 * Hands the process arguments to main_entry() and exits with its status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return yot::main_entry(argc, argv); }

/*
 * Passes the arguments to run_main, whose result becomes the exit status.
 */
#include "commands/run.hpp"

int main(int argc, char** argv) { return velmora::run_main(argc, argv); }

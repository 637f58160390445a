/*
 * Hands the command line to `ferrit_call::run`, whose result becomes the exit status.
 */
#include "ferrit_call.h"

int main(int argc, char** argv) { return ferrit_call::run(argc, argv); }

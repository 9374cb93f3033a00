/*
 * Passes the command line on and returns the result as exit status.
 */
#include "lib/app.hpp"

int main(int argc, char** argv) { return quorvel::run(argc, argv); }

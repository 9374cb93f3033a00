#include "lib/app.hpp"

int main() { return quorvel::run(); }

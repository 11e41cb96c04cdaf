#include "lib/app.hpp"

int main(int argc, char** argv) { return lib::run(argc, argv); }

#include "client/lib/entry.hpp"

int main(int argc, char** argv) { return nolvi::lib::main_entry(argc, argv); }

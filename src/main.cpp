#include "velmor/app/run.hpp"

int main(int argc, char** argv) { return velmor::app::run(argc, argv); }

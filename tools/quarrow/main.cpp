#include "app.h"

int main(int argc, char** argv) {
    return quarrow::cli::runCli(argc, argv);
}

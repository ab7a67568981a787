// The SIM-bank channel service.
#include "service/main.h"

int main(int argc, char** argv) {
    return zel::zel_main(argc, argv);
}

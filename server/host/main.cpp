#include "server/host/host.h"

int main(int argc, char** argv) { return quorin::HostMain(argc, argv); }

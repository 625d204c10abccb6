// kavoctl: the operator's and client's tool for a kavo node. Offline it
// writes, shows and checks the node's data files; online it speaks the
// node's API. Everything lives in the kavo_ctl library (cli.h).

#include <iostream>

#include "cmd/kavoctl/cli.h"

int main(int argc, char** argv) {
  return kavo::ctl::RunKavoctl(argc, argv, std::cin, std::cout, std::cerr);
}

// The application server: reads its environment, prepares the data folder,
// creates or migrates the database and serves HTTP until it is ended.
#include <iostream>

#include "core/config.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  (void)argc;
  try {
    odx::Config cfg = odx::load_config(odx::program_dir_of_self(argv[0]));
    odx::Server server(std::move(cfg));
    server.start(std::cout);
    server.serve();
  } catch (const std::exception& e) {
    std::cerr << "odonix-server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

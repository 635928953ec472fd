// Every endpoint of the helper, registered behind its guards by HttpApp.
#include "helper/core/helper_main.hpp"
#include "helper/core/status.hpp"

namespace quelvar::core {

std::map<std::string, Handler> all_endpoint_handlers() {
  return {
      {"/status", status},
      {"/shutdown", shutdown_endpoint},
  };
}

}  // namespace quelvar::core

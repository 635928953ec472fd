// The diagnostic trace of a failed request: the handler and the steps it
// went through, the last one being where the failure arose.
#pragma once

#include <string>
#include <vector>

namespace quelvar::encbox {

class Trail {
 public:
  explicit Trail(std::string handler) { steps_.push_back(std::move(handler)); }
  void step(std::string name) { steps_.push_back(std::move(name)); }
  // "traza: handler > step > ... > step (falló aquí)".
  std::string text() const {
    std::string out = "traza: ";
    for (size_t i = 0; i < steps_.size(); ++i) out += (i ? " > " : "") + steps_[i];
    return out + " (falló aquí)";
  }

 private:
  std::vector<std::string> steps_;
};

}  // namespace quelvar::encbox

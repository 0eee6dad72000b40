// Runs a sequence of release steps to the end even when some fail, and
// rethrows the first failure afterwards: a close or an unlock sequence must
// not stop half-way and leave the rest held.
#pragma once

#include <exception>

namespace ldb {

class TFirstFailure {
 public:
  template <class Step>
  void Run(Step&& step) {
    try {
      step();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }
  bool Failed() const { return first_ != nullptr; }
  void Rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace ldb

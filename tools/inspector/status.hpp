// The result of an inspector step: success, or the one line that tells the user what went wrong.
#pragma once

#include <string>
#include <utility>

namespace brenquil::inspector
{

class [[nodiscard]] Status
{
public:
  static Status success() { return Status{}; }
  static Status fail(std::string reason) { return Status{std::move(reason)}; }

  bool ok() const { return reason_.empty(); }
  const std::string & reason() const { return reason_; }

private:
  Status() = default;
  explicit Status(std::string reason)
  : reason_(reason.empty() ? std::string("failed") : std::move(reason))
  {
  }

  std::string reason_;
};

}  // namespace brenquil::inspector

// The outcome of one storage-layer operation: a code and a message.
//
// Codes are the ZELK_ERR_* values of zelksds.h (HTTP-like numbers); 0 means
// success and carries no message. A value type, copied freely.
#ifndef ZELKSDS_SRC_STATUS_H_
#define ZELKSDS_SRC_STATUS_H_

#include <string>
#include <utility>

namespace zelksds {

class Status {
 public:
  Status() = default;
  Status(int code, std::string message) : code(code), message(std::move(message)) {}

  static Status OK() { return Status(); }

  bool ok() const { return code == 0; }
  int Code() const { return code; }
  const std::string& Message() const { return message; }

 private:
  int code = 0;
  std::string message;
};

}  // namespace zelksds

#endif  // ZELKSDS_SRC_STATUS_H_

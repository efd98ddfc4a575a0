// RpcStatus is the payload of an error that a remote call returned: the
// gRPC status code and the server's (or the library's) message. RpcError
// builds such an error with the conventional text
// "rpc error: code = <CodeName> desc = <message>".
//
// Thread-safety: plain values and pure functions.
#ifndef NIMB_BASE_RPC_STATUS_H_
#define NIMB_BASE_RPC_STATUS_H_

#include <string>

#include "src/base/error.h"

namespace nimb {

struct RpcStatus {
  int code = 0;
  std::string message;
};

// The name of a status code: "OK", "Canceled", ..., "Unauthenticated", and
// "Code(N)" for any other number.
std::string CodeName(int code);

// An error carrying RpcStatus{code, message}.
Error RpcError(int code, std::string message);

}  // namespace nimb

#endif  // NIMB_BASE_RPC_STATUS_H_

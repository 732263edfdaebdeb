// The call pattern shared by every MetaService call of the client: one
// synchronous stub call on a prepared context; a call that does not complete
// is -EIO, otherwise the reply's `result` is the outcome.
#ifndef ZELKFS_META_CLIENT_RPC_CALL_H_
#define ZELKFS_META_CLIENT_RPC_CALL_H_

#include <grpcpp/grpcpp.h>

#include <cerrno>

namespace zelkfs {
namespace internal {

template <typename Stub, typename Request, typename Reply>
int rpc_call(Stub* stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             grpc::ClientContext* context, const Request& request, Reply* reply) {
  grpc::Status status = (stub->*method)(context, request, reply);
  if (!status.ok()) return -EIO;
  return reply->result();
}

}  // namespace internal
}  // namespace zelkfs

#endif  // ZELKFS_META_CLIENT_RPC_CALL_H_

// meta_call ADDRESS METHOD FSID [AUTHORIZATION]
//
// Sends one MetaService call whose request names filesystem FSID and
// nothing else, the way any local program could build it from meta.proto,
// and prints the gRPC status code it ended with ("status=N"). Tests run it
// as another local user to show what such a user can reach. It links no
// library of this build, so that a copy runs wherever that user may run it.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "Usage: %s ADDRESS METHOD FSID [AUTHORIZATION]\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (argc == 5) context.AddMetadata("authorization", argv[4]);
  // Every request has the fsid as its field 1: a length-delimited field.
  const std::string fsid = argv[3];
  if (fsid.size() > 127) {
    fprintf(stderr, "FSID too long\n");
    return 2;
  }
  const std::string encoded = std::string("\x0a") + static_cast<char>(fsid.size()) + fsid;
  grpc::Slice bytes(encoded);
  grpc::ByteBuffer request(&bytes, 1);
  grpc::ByteBuffer reply;
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, std::string("/zelkfs.MetaService/") + argv[2], request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  printf("status=%d\n", static_cast<int>(status.error_code()));
  return 0;
}

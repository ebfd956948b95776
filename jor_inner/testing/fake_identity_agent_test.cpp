// The fake identity agent (built into the test binary only).
#include "jor_inner/testing/fake_identity_agent.h"

#include <deque>
#include <set>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include "jor_inner/testing/workload.pb.h"

namespace jor_inner::testing {
namespace {

// One reactor serves one call. The constructor asks for the request, OnReadDone records it and
// acts on the next scripted answer, and the call ends through finish(). A Svids answer is written
// first and finished from OnWriteDone, while Hang leaves the call open until OnCancel. OnDone
// deletes the object, so nothing may touch a reactor after that.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(grpc::GenericCallbackServerContext* context, FakeIdentityAgent::Impl* agent);
  void OnReadDone(bool ok) override;
  void OnWriteDone(bool) override { finish(grpc::Status::OK); }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  void OnDone() override;

 private:
  // A call is finished once, whichever of the answer or a cancellation comes first.
  void finish(grpc::Status status) {
    // gRPC may run OnCancel at the same time as another callback, so the flag is tested and set
    // under the lock. A second Finish on one reactor would break the API's contract.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

  grpc::GenericCallbackServerContext* context_;
  FakeIdentityAgent::Impl* agent_;
  // Both buffers are members because StartRead and StartWrite take a pointer and complete later,
  // when a local would already be gone.
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace

struct FakeIdentityAgent::Impl {
  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(Impl* impl) : impl_(impl) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(ctx, impl_);  // owned by gRPC until OnDone
    }

   private:
    Impl* impl_;
  };

  std::string path;
  // Declared before `server` and so destroyed after it, because the server uses this service by
  // raw pointer for as long as it lives.
  Service service{this};
  std::unique_ptr<grpc::Server> server;
  mutable std::mutex mutex;
  std::vector<AgentAnswer> answers;  // under mutex
  std::size_t next = 0;              // under mutex
  std::vector<AgentCall> calls;      // under mutex

  // The index is clamped to the last answer: with two answers scripted, successive calls get 0, 1,
  // 1, 1. Without a script the answer is a response message that holds no SVIDs, not an error.
  AgentAnswer take_answer() {
    std::lock_guard lock(mutex);
    if (answers.empty()) return AgentAnswer{AgentAnswer::Kind::Svids, {}, 0, {}};
    const std::size_t i = std::min(next, answers.size() - 1);
    ++next;
    return answers[i];
  }
};

namespace {

Reactor::Reactor(grpc::GenericCallbackServerContext* context, FakeIdentityAgent::Impl* agent)
    : context_(context), agent_(agent) {
  StartRead(&request_);
}

void Reactor::OnReadDone(bool ok) {
  if (!ok) {
    finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
    return;
  }
  AgentCall call;
  call.method = context_->method();
  call.authority = std::string(context_->ExperimentalGetAuthority().data(),
                               context_->ExperimentalGetAuthority().size());
  // Names and values are views without a terminating NUL, hence the explicit sizes.
  for (const auto& [name, value] : context_->client_metadata()) {
    if (std::string(name.data(), name.size()) == "workload.spiffe.io") {
      call.security_header = std::string(value.data(), value.size());
    }
  }
  // gRPC may deliver one message in several slices, so they are joined before protobuf parses
  // them.
  std::vector<grpc::Slice> slices;
  (void)request_.Dump(&slices);
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  workloadapi::JWTSVIDRequest parsed;
  const bool parsed_ok = parsed.ParseFromString(bytes);
  for (const auto& a : parsed.audience()) call.audience.push_back(a);
  call.spiffe_id = parsed.spiffe_id();
  {
    // The call is recorded before it is checked, so calls() also shows requests that are then
    // rejected.
    std::lock_guard lock(agent_->mutex);
    agent_->calls.push_back(call);
  }
  // A rejected call returns before take_answer() and so uses up no scripted answer.
  if (!parsed_ok || call.security_header != "true") {
    finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "security header missing"));
    return;
  }
  const AgentAnswer answer = agent_->take_answer();
  switch (answer.kind) {
    case AgentAnswer::Kind::Svids: {
      workloadapi::JWTSVIDResponse response;
      for (const auto& s : answer.svids) {
        auto* svid = response.add_svids();
        svid->set_spiffe_id(s.spiffe_id);
        svid->set_svid(s.svid);
        svid->set_hint(s.hint);
      }
      const std::string out = response.SerializeAsString();
      grpc::Slice slice(out);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&response_);
      return;
    }
    case AgentAnswer::Kind::Status:
      finish(grpc::Status(static_cast<grpc::StatusCode>(answer.status_code), answer.status_message));
      return;
    case AgentAnswer::Kind::NoMessage:
      finish(grpc::Status::OK);
      return;
    case AgentAnswer::Kind::Hang:
      return;  // finished when the client goes away or the server stops
  }
}

void Reactor::OnDone() { delete this; }

}  // namespace

FakeIdentityAgent::FakeIdentityAgent(std::string socket_path) : impl_(std::make_unique<Impl>()) {
  // The path is unlinked before the server is built, since binding to a socket file left by an
  // earlier run would fail.
  impl_->path = std::move(socket_path);
  ::unlink(impl_->path.c_str());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + impl_->path, grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&impl_->service);
  impl_->server = builder.BuildAndStart();
}

FakeIdentityAgent::~FakeIdentityAgent() {
  // The immediate deadline makes gRPC cancel calls that are still open, which is what ends a Hang
  // answer. Without a deadline, Shutdown would wait for such a call.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
  ::unlink(impl_->path.c_str());
}

const std::string& FakeIdentityAgent::socket_path() const { return impl_->path; }

void FakeIdentityAgent::script(std::vector<AgentAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers = std::move(answers);
  impl_->next = 0;
}

std::vector<AgentCall> FakeIdentityAgent::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

}  // namespace jor_inner::testing

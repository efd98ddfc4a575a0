/*
 * Serves calls through gRPC's generic callback service, which hands over any method by path and
 * raw bytes, so no generated service code is involved. Service makes one Reactor per call; the
 * Reactor reads the request, gets a handler from FakeMachine::Begin, runs it and reports to End
 * before it finishes the call. Replies are turned into handlers too, so both kinds of
 * configuration take the same path. The machine's mu_ guards configuration and counters, while
 * each Reactor has its own mu_ for the state of its writes and its cancellation; handlers run with
 * neither held.
 */
#include "src/testing/fake_machine.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "absl/strings/str_cat.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "google/protobuf/descriptor.h"
#include "machine/v1alpha1/machine.pb.h"

namespace nimb::testing {
namespace {

// Whether each method of the API streams its answers, by method name. The
// descriptors come from the generated messages, which also links them in.
const std::map<std::string, bool>& ServerStreaming() {
  // Built once, on first use, and never freed, so a detached call thread can still read it while
  // the process exits.
  static const auto* methods = [] {
    auto* methods = new std::map<std::string, bool>;
    for (const google::protobuf::FileDescriptor* file :
         {machine::v1alpha1::GetStatusRequest::descriptor()->file(),
          cluster::v1alpha1::GetK3sStatusRequest::descriptor()->file(),
          diagnostics::v1alpha1::LogsRequest::descriptor()->file()}) {
      for (int s = 0; s < file->service_count(); ++s) {
        const google::protobuf::ServiceDescriptor* service = file->service(s);
        for (int m = 0; m < service->method_count(); ++m) {
          const google::protobuf::MethodDescriptor* method = service->method(m);
          // The key leaves out the service, so two services sharing a method name would make the
          // lookup ambiguous; that stops the process at once.
          if (!methods->emplace(method->name(), method->server_streaming()).second) std::abort();
        }
      }
    }
    return methods;
  }();
  return *methods;
}

// Makes a misspelt method name in a test throw, where it would otherwise configure nothing or read
// as zero calls.
void CheckMethod(const std::string& method) {
  if (!ServerStreaming().contains(method)) {
    throw std::invalid_argument("no method " + method + " in the machine API");
  }
}

Handler FromReply(Reply reply) {
  return [reply = std::move(reply)](Call& call) {
    // With hang set, the delay is ignored. Once the call is cancelled, a stream that still has
    // messages ends at the first failed write with CANCELLED.
    if (reply.hang) {
      call.WaitUntilCancelled();
    } else if (reply.delay > absl::ZeroDuration()) {
      call.Wait(reply.delay);
    }
    for (const std::string& message : reply.messages) {
      if (!call.WriteBytes(message)) return grpc::Status::CANCELLED;
    }
    if (reply.hold_open) call.WaitUntilCancelled();
    return reply.status;
  };
}

grpc::ByteBuffer Buffer(const std::string& bytes) {
  // The slice copies the bytes, so the buffer does not depend on the string's lifetime.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

Reply Reply::Of(const google::protobuf::Message& message) {
  return Reply{.messages = {message.SerializeAsString()}};
}

Reply Reply::Stream(const std::vector<const google::protobuf::Message*>& messages,
                    grpc::Status status) {
  Reply reply;
  reply.status = std::move(status);
  for (const google::protobuf::Message* message : messages) {
    reply.messages.push_back(message->SerializeAsString());
  }
  return reply;
}

Reply Reply::Failure(grpc::StatusCode code, const std::string& message) {
  Reply reply;
  reply.status = grpc::Status(code, message);
  return reply;
}

// One call: reads the request, then runs the method's handler on a thread
// of its own, so that handlers may block, while gRPC's callbacks only
// record what happened. The thread's last step is Finish; OnDone, which
// gRPC calls after it, deletes the reactor.
class FakeMachine::Reactor final : public grpc::ServerGenericBidiReactor, public Call {
 public:
  Reactor(FakeMachine* machine, grpc::GenericCallbackServerContext* context)
      : machine_(machine), context_(context) {
    std::string path = context->method();
    // A path such as "/package.Service/GetStatus" gives "GetStatus". Without a slash, rfind
    // returns npos, npos + 1 wraps to 0 and the whole path is kept.
    method_ = path.substr(path.rfind('/') + 1);
    StartRead(&request_buffer_);
  }

  void OnReadDone(bool ok) override {
    // The call ended before a request came. No thread is started and Begin is not reached, so the
    // call is not counted.
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::vector<grpc::Slice> slices;
    if (request_buffer_.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) {
        request_.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    // The request is complete before the thread starts and is not changed afterwards, so the
    // handler reads it without the lock.
    std::thread([this] { Serve(); }).detach();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_ok_ = ok;
    writing_ = false;
    changed_.notify_all();
  }
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }
  void OnDone() override { delete this; }

  const std::string& request() const override { return request_; }
  bool cancelled() override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool Wait(absl::Duration duration) override {
    std::unique_lock lock(mu_);
    auto stop = [this] { return cancelled_; };
    // An infinite duration needs the untimed wait: converted to nanoseconds it becomes the largest
    // value, and wait_for would overflow adding it to the current time.
    if (duration == absl::InfiniteDuration()) {
      changed_.wait(lock, stop);
    } else {
      changed_.wait_for(lock, absl::ToChronoNanoseconds(duration), stop);
    }
    return !cancelled_;
  }
  bool WriteBytes(std::string wire) override {
    if (!streaming_) {
      answer_ = std::move(wire);
      return true;
    }
    std::unique_lock lock(mu_);
    // A failed write is final: write_ok_ stays false, because no later write is started that could
    // set it again.
    if (cancelled_ || !write_ok_) return false;
    write_buffer_ = Buffer(wire);
    // Set before StartWrite and under the lock, so that OnWriteDone cannot clear it too early or
    // signal before the wait below begins. Waiting for it also keeps to gRPC's limit of one write
    // at a time and keeps write_buffer_ unchanged while gRPC uses it.
    writing_ = true;
    StartWrite(&write_buffer_);
    changed_.wait(lock, [this] { return !writing_; });
    return write_ok_;
  }

 private:
  void Serve() {
    auto streaming = ServerStreaming().find(method_);
    // Comes before the check, so calls to unimplemented methods are counted and recorded too.
    Handler handler = machine_->Begin(method_, request_);
    if (streaming == ServerStreaming().end() || handler == nullptr) {
      machine_->End();
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    streaming_ = streaming->second;
    grpc::Status status = handler(*this);
    // Must come before Finish. A client that makes its next call once this one has ended then
    // finds in_flight_ already lowered, so calls made in turn give a maximum of 1. After Finish
    // the reactor may be deleted at any moment.
    machine_->End();
    if (streaming_ || !status.ok()) {
      Finish(status);
      return;
    }
    // A handler that returned OK without writing leaves answer_ empty, and zero bytes parse as a
    // message with default values.
    write_buffer_ = Buffer(answer_);
    StartWriteAndFinish(&write_buffer_, grpc::WriteOptions(), status);
  }

  FakeMachine* const machine_;
  grpc::GenericCallbackServerContext* const context_;
  std::string method_;
  grpc::ByteBuffer request_buffer_;
  std::string request_;
  bool streaming_ = false;
  std::string answer_;  // a unary method's
  grpc::ByteBuffer write_buffer_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool cancelled_ = false;  // guarded by mu_
  bool writing_ = false;    // guarded by mu_
  bool write_ok_ = true;    // guarded by mu_
};

class FakeMachine::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeMachine* machine) : machine_(machine) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Reactor(machine_, context);
  }

 private:
  FakeMachine* const machine_;
};

FakeMachine::FakeMachine(const std::vector<std::string>& addresses,
                         std::shared_ptr<grpc::ServerCredentials> credentials)
    : service_(std::make_unique<Service>(this)) {
  grpc::ServerBuilder builder;
  // Sized in full up front, because the builder keeps pointers to the elements and fills them in
  // when the server starts.
  std::vector<int> ports(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    builder.AddListeningPort(addresses[i], credentials, &ports[i]);
  }
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) throw std::runtime_error("fake machine did not start");
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (!addresses[i].starts_with("unix:")) {
      port_ = ports[i];
      break;
    }
  }
}

// A deadline of now cancels open calls at once, which wakes handlers blocked in Wait. Shutdown
// then waits for the calls to end, so a handler that ignores cancellation holds up the destructor.
FakeMachine::~FakeMachine() { server_->Shutdown(std::chrono::system_clock::now()); }

FakeMachine& FakeMachine::On(const std::string& method, Reply reply) {
  return On(method, FromReply(std::move(reply)));
}

FakeMachine& FakeMachine::On(const std::string& method, Handler handler) {
  CheckMethod(method);
  std::lock_guard lock(mu_);
  handlers_[method] = std::move(handler);
  return *this;
}

FakeMachine& FakeMachine::OnEveryOther(Reply reply) {
  std::lock_guard lock(mu_);
  // Applies to methods of the API alone; Serve still answers an unknown name with UNIMPLEMENTED.
  every_other_ = FromReply(std::move(reply));
  return *this;
}

std::string FakeMachine::target() const { return absl::StrCat("127.0.0.1:", port_); }

Handler FakeMachine::Begin(const std::string& method, const std::string& request) {
  std::lock_guard lock(mu_);
  ++calls_[method];
  ++total_calls_;
  last_requests_[method] = request;
  // The call counts itself first: a second call during another raises both numbers to 2, and the
  // maximum stays there after End.
  max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  started_.notify_all();
  auto handler = handlers_.find(method);
  // Returned as a copy, so On can replace the handler while this call runs. It is null when
  // neither kind is configured.
  return handler != handlers_.end() ? handler->second : every_other_;
}

void FakeMachine::End() {
  std::lock_guard lock(mu_);
  --in_flight_;
}

int FakeMachine::calls() const {
  std::lock_guard lock(mu_);
  return total_calls_;
}

int FakeMachine::calls(const std::string& method) const {
  CheckMethod(method);
  std::lock_guard lock(mu_);
  auto count = calls_.find(method);
  return count != calls_.end() ? count->second : 0;
}

int FakeMachine::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

bool FakeMachine::WaitForCalls(int n, absl::Duration timeout) {
  std::unique_lock lock(mu_);
  // The total is never reset, so n counts from the machine's start and not from this wait; if it
  // is already reached, this returns at once.
  return started_.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                           [&] { return total_calls_ >= n; });
}

std::string FakeMachine::LastRequestBytes(const std::string& method) const {
  CheckMethod(method);
  std::lock_guard lock(mu_);
  auto request = last_requests_.find(method);
  return request != last_requests_.end() ? request->second : "";
}

std::unique_ptr<FakeMachine> StartNamedMachine(const std::vector<std::string>& addresses,
                                               std::shared_ptr<grpc::ServerCredentials> credentials,
                                               NamedMachine named) {
  auto machine = std::make_unique<FakeMachine>(addresses, std::move(credentials));
  machine::v1alpha1::GetStatusResponse status;
  status.mutable_status()->set_hostname(named.hostname);
  Reply answer = Reply::Of(status);
  answer.delay = named.delay;
  answer.hang = named.hang;
  machine::v1alpha1::WatchStatusResponse update;
  *update.mutable_status() = status.status();
  Reply updates = Reply::Stream({&update, &update});
  updates.hold_open = true;
  machine->On("GetStatus", std::move(answer))
      .On("Reboot", Reply::Failure(grpc::StatusCode::FAILED_PRECONDITION, "machine is busy"))
      .On("WatchStatus", std::move(updates));
  return machine;
}

}  // namespace nimb::testing

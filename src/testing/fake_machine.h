// FakeMachine serves a machine's API in-process for tests: the machine,
// cluster and diagnostics services over any mix of loopback TCP and Unix
// sockets, with the credentials the test gives (mutual TLS, server-only TLS
// or plaintext). Each method answers, fails, waits, streams or hangs as the
// test configures it, and the server counts the calls it takes, the calls
// in flight and the last request of each method.
//
// Messages travel in their wire form, so that a test can also send what no
// correct server would (text fields that are not UTF-8, truncated
// messages).
//
// Thread-safety: each call is served on a thread of its own; configuration,
// counters and recorded requests may be used from any thread.
#ifndef NIMB_TESTING_FAKE_MACHINE_H_
#define NIMB_TESTING_FAKE_MACHINE_H_

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "google/protobuf/message.h"

namespace nimb::testing {

// What a method does on each call, in order: waits `delay` (cut short when
// the call is cancelled) or, with `hang`, until the call is cancelled;
// sends `messages`; with `hold_open` then waits until the call is
// cancelled; and ends with `status`. A unary method answers with its first
// message, or an empty one, and sends nothing when `status` is not OK.
struct Reply {
  std::vector<std::string> messages = {};  // wire form
  grpc::Status status = grpc::Status::OK;
  absl::Duration delay = absl::ZeroDuration();
  bool hang = false;
  bool hold_open = false;

  // Answers with `message`.
  static Reply Of(const google::protobuf::Message& message);
  // Streams `messages`, then ends with `status`.
  static Reply Stream(const std::vector<const google::protobuf::Message*>& messages,
                      grpc::Status status = grpc::Status::OK);
  static Reply Failure(grpc::StatusCode code, const std::string& message);
};

// One call as a handler sees it.
class Call {
 public:
  virtual ~Call() = default;

  // The request in wire form.
  virtual const std::string& request() const = 0;
  virtual bool cancelled() = 0;
  // Waits for `duration` or until the call is cancelled; false if it was.
  virtual bool Wait(absl::Duration duration) = 0;
  void WaitUntilCancelled() { Wait(absl::InfiniteDuration()); }
  // Sends the next message of a stream and waits until it is on its way;
  // false once the call has ended. For a unary method, sets the answer,
  // which goes out when the handler returns OK.
  virtual bool WriteBytes(std::string wire) = 0;
  bool Write(const google::protobuf::Message& message) {
    return WriteBytes(message.SerializeAsString());
  }
};

// Serves one call and returns the status it ends with.
using Handler = std::function<grpc::Status(Call&)>;

class FakeMachine {
 public:
  // Listens on each address: "127.0.0.1:0" picks a free port, "unix:/path"
  // a socket. Every method starts out unimplemented.
  FakeMachine(const std::vector<std::string>& addresses,
              std::shared_ptr<grpc::ServerCredentials> credentials);
  // Ends the calls still open, as their cancellation.
  ~FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // `method` is the method's name in its service ("GetStatus", "Logs"); the
  // names are unique across the API. Each call uses the configuration in
  // force when it starts.
  FakeMachine& On(const std::string& method, Reply reply);
  FakeMachine& On(const std::string& method, Handler handler);
  // What every method without a configuration of its own does.
  FakeMachine& OnEveryOther(Reply reply);

  // The port picked for the first TCP address, and its target.
  int port() const { return port_; }
  std::string target() const;

  // Calls taken, in all or of one method.
  int calls() const;
  int calls(const std::string& method) const;
  // The most calls that ran at once.
  int max_in_flight() const;
  // Blocks until at least `n` calls have started, for at most `timeout`;
  // false on timeout.
  bool WaitForCalls(int n, absl::Duration timeout = absl::Seconds(10));
  // The last request of `method`, parsed (empty before the first call).
  template <class Request>
  Request LastRequest(const std::string& method) const {
    Request request;
    request.ParseFromString(LastRequestBytes(method));
    return request;
  }
  std::string LastRequestBytes(const std::string& method) const;

 private:
  class Reactor;
  class Service;

  // Called by each call at its start and end.
  Handler Begin(const std::string& method, const std::string& request);
  void End();

  mutable std::mutex mu_;
  std::condition_variable started_;
  std::map<std::string, Handler> handlers_;           // guarded by mu_
  Handler every_other_;                               // guarded by mu_
  std::map<std::string, int> calls_;                  // guarded by mu_
  std::map<std::string, std::string> last_requests_;  // guarded by mu_
  int total_calls_ = 0;                               // guarded by mu_
  int in_flight_ = 0;                                 // guarded by mu_
  int max_in_flight_ = 0;                             // guarded by mu_

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A plain machine for tests of connections and fan-outs.
struct NamedMachine {
  std::string hostname = "machine";
  absl::Duration delay = absl::ZeroDuration();  // before GetStatus answers
  bool hang = false;  // GetStatus waits until the call is cancelled or expires
};

// Serves `named` on `addresses`: GetStatus answers with its host name,
// Reboot fails with FAILED_PRECONDITION "machine is busy", WatchStatus
// sends two statuses, then waits until the call ends.
std::unique_ptr<FakeMachine> StartNamedMachine(const std::vector<std::string>& addresses,
                                               std::shared_ptr<grpc::ServerCredentials> credentials,
                                               NamedMachine named = {});

}  // namespace nimb::testing

#endif  // NIMB_TESTING_FAKE_MACHINE_H_

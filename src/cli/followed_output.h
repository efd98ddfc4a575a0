// FollowedOutput is where followed streams print (logs --prefix --follow):
// lines for the output stream and notes for the error stream, taken from
// any thread and written in the order given by one writer thread. The
// writer writes all that arrived since its last write at once (one write
// per run of lines, a note in between on its own), flushes, and only then
// waits for more, at least kGathering after the last write: a busy fleet's
// lines go out a few hundred at a time instead of one write and one
// wake-up per line, while a lone line after a quiet spell goes out at
// once. The first failed write stops the run and drops what is left.
//
// Thread-safety: Line and Note may be called from any thread, Close from
// one; nothing may be added once Close has begun.
#ifndef NIMB_CLI_FOLLOWED_OUTPUT_H_
#define NIMB_CLI_FOLLOWED_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace nimb::cli {

class FollowedOutput {
 public:
  // The least time between two writes; short enough not to be seen.
  static constexpr std::chrono::milliseconds kGathering{10};

  // `out` and `err` outlive the object; `stop` is called once, at the
  // first failed write.
  FollowedOutput(std::ostream& out, std::ostream& err, CancelFunc stop);
  FollowedOutput(const FollowedOutput&) = delete;
  FollowedOutput& operator=(const FollowedOutput&) = delete;
  ~FollowedOutput();

  void Line(std::string_view line) { Add(out_, line); }
  void Note(std::string_view note) { Add(err_, note); }

  // Writes what is left and ends the writer; the first failed write.
  Error Close();

 private:
  // Text for one stream, in the order added.
  struct Chunk {
    std::ostream* stream;
    std::string text;
  };

  void Add(std::ostream& stream, std::string_view text);
  void Write();

  std::ostream& out_;
  std::ostream& err_;
  const CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable added_;
  std::vector<Chunk> queued_;  // guarded by mu_
  bool idle_ = false;          // guarded by mu_; the writer waits for text
  bool closing_ = false;       // guarded by mu_
  Error failed_;               // guarded by mu_
  std::thread writer_;
};

}  // namespace nimb::cli

#endif  // NIMB_CLI_FOLLOWED_OUTPUT_H_

/*
 * Turns text from /proc and answers from statvfs into the figures of a Metrics message. The
 * parsers take the whole text of one /proc file, split it into lines and fields, and skip or
 * reject what does not fit. HostMetrics reads the files under its root and passes them on; Collect
 * joins mounts to I/O counters by the kernel's device name. SimulateLoad builds on the memory
 * total already in the message, so it has to run after Collect for the host's total to count.
 */
#include "src/nimbdsim/host_metrics.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "google/protobuf/util/time_util.h"
#include "src/base/system_error.h"

namespace nimb::nimbdsim {
namespace {

// /proc/diskstats counts in 512-byte sectors whatever the device's own
// sector size.
constexpr uint64_t kSectorBytes = 512;

// Skipping empty parts keeps the field indexes steady when a line starts with padding, as in
// diskstats, or has two blanks after "cpu". The views point into `line`, whose text must outlive
// them.
std::vector<absl::string_view> Fields(absl::string_view line) {
  return absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
}

// /proc/mounts writes blanks, tabs, newlines and backslashes in names as
// three-digit octal escapes.
std::string DecodeMountField(absl::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Near the end of the field this holds fewer than three characters, so the size is checked
    // before the digits are read. An incomplete escape is copied as it stands. \040 gives 0 * 64 +
    // 4 * 8 + 0 = 32, a blank.
    absl::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == absl::string_view::npos) {
      out.push_back(
          static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// The kernel's name of a block device node ("vda" for /dev/vda, "dm-0" for
// a /dev/mapper link), under which /proc/diskstats counts it.
std::string KernelDeviceName(const std::string& device) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved is used as given. Without a slash, rfind returns npos, and npos
  // + 1 wraps to 0, which keeps the whole string.
  const std::string path = ::realpath(device.c_str(), resolved) ? resolved : device;
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

Expected<CpuTimes> ParseCpuTimes(std::string_view proc_stat) {
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(proc_stat.data(), proc_stat.size()), '\n')) {
    std::vector<absl::string_view> fields = Fields(line);
    // The exact match passes over per-core lines such as "cpu0".
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is
    // already part of user and nice.
    CpuTimes times;
    for (size_t i = 1; i < fields.size() && i <= 8; ++i) {
      uint64_t value = 0;
      if (!absl::SimpleAtoi(fields[i], &value)) break;
      times.total += value;
      if (i != 4 && i != 5) times.busy += value;
    }
    // The line has to reach field 4, idle; without it busy would equal total and usage would look
    // like 100 %.
    if (fields.size() < 5) break;
    return times;
  }
  return Unexpected(Error::New("no aggregate cpu line in /proc/stat"));
}

double CpuUsageRatio(const CpuTimes& before, const CpuTimes& after) {
  // The counters are unsigned, so a step backwards would wrap to a huge difference. The first test
  // also rules out a division by zero.
  if (after.total <= before.total || after.busy < before.busy) return 0;
  return static_cast<double>(after.busy - before.busy) /
         static_cast<double>(after.total - before.total);
}

Expected<LoadAverages> ParseLoadAverages(std::string_view proc_loadavg) {
  std::vector<absl::string_view> fields =
      Fields(absl::string_view(proc_loadavg.data(), proc_loadavg.size()));
  LoadAverages load;
  if (fields.size() < 3 || !absl::SimpleAtod(fields[0], &load.load_1) ||
      !absl::SimpleAtod(fields[1], &load.load_5) || !absl::SimpleAtod(fields[2], &load.load_15)) {
    return Unexpected(Error::New("malformed /proc/loadavg"));
  }
  return load;
}

Expected<MemoryFigures> ParseMemoryFigures(std::string_view proc_meminfo) {
  MemoryFigures memory;
  bool have_total = false, have_available = false;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(proc_meminfo.data(), proc_meminfo.size()), '\n')) {
    std::vector<absl::string_view> fields = Fields(line);
    uint64_t kib = 0;
    if (fields.size() < 2 || !absl::SimpleAtoi(fields[1], &kib)) continue;
    if (fields[0] == "MemTotal:") {
      memory.total_bytes = kib * 1024;
      have_total = true;
    } else if (fields[0] == "MemAvailable:") {
      memory.available_bytes = kib * 1024;
      have_available = true;
    }
  }
  // A missing figure would otherwise read as 0 bytes, like a host with no memory left.
  if (!have_total || !have_available) {
    return Unexpected(Error::New("no MemTotal and MemAvailable in /proc/meminfo"));
  }
  return memory;
}

std::vector<Mount> ParseBlockDeviceMounts(std::string_view proc_mounts) {
  std::vector<Mount> mounts;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(proc_mounts.data(), proc_mounts.size()), '\n')) {
    std::vector<absl::string_view> fields = Fields(line);
    if (fields.size() < 2 || !absl::StartsWith(fields[0], "/dev/")) continue;
    Mount mount{DecodeMountField(fields[0]), DecodeMountField(fields[1])};
    // The earlier entry goes and the new one is added at the end: /dev/vdb and then /dev/vdc on
    // /data leave only /dev/vdc. Names are compared after decoding.
    std::erase_if(mounts, [&](const Mount& m) { return m.mount_point == mount.mount_point; });
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::map<std::string, DiskCounters> ParseDiskStats(std::string_view proc_diskstats) {
  std::map<std::string, DiskCounters> disks;
  for (absl::string_view line :
       absl::StrSplit(absl::string_view(proc_diskstats.data(), proc_diskstats.size()), '\n')) {
    // major minor name reads merged sectors-read ms writes merged
    // sectors-written ...
    std::vector<absl::string_view> fields = Fields(line);
    uint64_t read_sectors = 0, written_sectors = 0;
    // Field 9 is the last one read, hence the minimum of 10. 3807010 sectors read become 3807010 *
    // 512 = 1949189120 bytes.
    if (fields.size() < 10 || !absl::SimpleAtoi(fields[5], &read_sectors) ||
        !absl::SimpleAtoi(fields[9], &written_sectors)) {
      continue;
    }
    disks[std::string(fields[2])] = {read_sectors * kSectorBytes, written_sectors * kSectorBytes};
  }
  return disks;
}

void SimulateLoad(std::string_view node, absl::Time now, machine::v1alpha1::Metrics* metrics) {
  // FNV-1a: a phase that depends on the name alone, on every platform.
  uint32_t hash = 2166136261u;
  // Plain char is signed on some platforms, so without the cast non-ASCII names would hash
  // differently there. The product wraps modulo 2^32, and the division by 2^32 gives a phase from
  // 0 to just under 1.
  for (char c : node) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  const double phase = static_cast<double>(hash) / 4294967296.0;
  // May pass 1, which does no harm as the sine repeats every whole turn. At 15 seconds into the
  // minute with phase 0, turn is 0.25, usage 0.9 and load 1 is 3.6.
  const double turn =
      std::fmod(absl::ToDoubleSeconds(now - absl::UnixEpoch()), 60.0) / 60.0 + phase;
  const double usage = 0.5 + 0.4 * std::sin(2 * M_PI * turn);
  machine::v1alpha1::CpuMetrics& cpu = *metrics->mutable_cpu();
  cpu.set_usage_ratio(usage);
  cpu.set_load_1(4 * usage);
  // Subtracting from the turn delays the wave: load 5 trails load 1 by 0.1 turn, or 6 seconds, and
  // load 15 by 15 seconds.
  cpu.set_load_5(4 * (0.5 + 0.4 * std::sin(2 * M_PI * (turn - 0.1))));
  cpu.set_load_15(4 * (0.5 + 0.4 * std::sin(2 * M_PI * (turn - 0.25))));
  machine::v1alpha1::MemoryMetrics& memory = *metrics->mutable_memory();
  if (memory.total_bytes() == 0) memory.set_total_bytes(uint64_t{8} << 30);
  // Half a turn of offset sets memory against the CPU: when usage peaks at 0.9, used memory is at
  // its low of 0.2.
  const double used = 0.45 + 0.25 * std::sin(2 * M_PI * (turn + 0.5));
  memory.set_available_bytes(
      static_cast<uint64_t>(static_cast<double>(memory.total_bytes()) * (1 - used)));
}

Expected<double> AvailableSpaceRatio(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return Unexpected(PathError("statvfs", path, errno));
  // A file system that reports no blocks counts as wholly available, which also avoids dividing by
  // zero.
  if (fs.f_blocks == 0) return 1.0;
  return static_cast<double>(fs.f_bavail) / static_cast<double>(fs.f_blocks);
}

Expected<CpuTimes> HostMetrics::ReadCpuTimes() const {
  Expected<std::string> text = ReadWholeFile(proc_ + "/stat");
  if (!text) return Unexpected(text.error());
  return ParseCpuTimes(*text);
}

Expected<MemoryFigures> HostMetrics::ReadMemory() const {
  Expected<std::string> text = ReadWholeFile(proc_ + "/meminfo");
  if (!text) return Unexpected(text.error());
  return ParseMemoryFigures(*text);
}

machine::v1alpha1::Metrics HostMetrics::Collect(double cpu_usage_ratio) const {
  machine::v1alpha1::Metrics metrics;
  *metrics.mutable_observed_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  machine::v1alpha1::CpuMetrics& cpu = *metrics.mutable_cpu();
  cpu.set_usage_ratio(cpu_usage_ratio);
  if (auto text = ReadWholeFile(proc_ + "/loadavg")) {
    if (auto load = ParseLoadAverages(*text)) {
      cpu.set_load_1(load->load_1);
      cpu.set_load_5(load->load_5);
      cpu.set_load_15(load->load_15);
    }
  }
  if (auto memory = ReadMemory()) {
    metrics.mutable_memory()->set_total_bytes(memory->total_bytes);
    metrics.mutable_memory()->set_available_bytes(memory->available_bytes);
  }
  std::map<std::string, DiskCounters> counters;
  if (auto text = ReadWholeFile(proc_ + "/diskstats")) counters = ParseDiskStats(*text);
  Expected<std::string> mounts = ReadWholeFile(proc_ + "/self/mounts");
  for (const Mount& mount : mounts ? ParseBlockDeviceMounts(*mounts) : std::vector<Mount>{}) {
    struct statvfs fs {};
    if (::statvfs(mount.mount_point.c_str(), &fs) != 0 || fs.f_blocks == 0) continue;
    machine::v1alpha1::DiskMetrics& disk = *metrics.add_disks();
    // The parser keeps only devices with this prefix, so it can be cut off unchecked. A mapper
    // link is reported as "mapper/...", while its counters are looked up below under the resolved
    // name.
    disk.set_device(mount.device.substr(std::string_view("/dev/").size()));
    disk.set_mount_point(mount.mount_point);
    disk.set_total_bytes(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    disk.set_available_bytes(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    if (auto it = counters.find(KernelDeviceName(mount.device)); it != counters.end()) {
      disk.set_read_bytes_total(it->second.read_bytes);
      disk.set_written_bytes_total(it->second.written_bytes);
    }
  }
  return metrics;
}

}  // namespace nimb::nimbdsim

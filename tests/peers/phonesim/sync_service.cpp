// "sync:": the file sync protocol over the virtual file system. Requests are an id and a
// length-prefixed path; SEND is followed by DATA chunks and a DONE carrying the file's time.
// Messages may be split across WRTE payloads in any way, so the session buffers its input; an
// upload's bytes go from that buffer straight into the file, counted and digested on the way.
// A phone that advertises stat_v2 and ls_v2 also answers STA2/LST2 and LIS2 with the wider
// records (errno, 64-bit sizes and times) that hosts use once they see those features.

#include "core/crypto.hpp"
#include "tests/peers/phonesim/packet.hpp"
#include "tests/peers/phonesim/phone.hpp"
#include "tests/peers/phonesim/services.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <memory>

namespace kavro::phonesim {
namespace {

constexpr std::size_t kRequestSize = 8;
constexpr std::size_t kPathMax = 1024;
constexpr std::size_t kDataMax = 64 * 1024;
constexpr std::uint32_t kDefaultFileMode = 0644;
// How often a payload held back by the sync rate looks at the rate again.
constexpr std::chrono::milliseconds kSyncRateStep{20};

constexpr std::string_view kIdStat = "STAT";
constexpr std::string_view kIdStatV2 = "STA2";
constexpr std::string_view kIdLstatV2 = "LST2";
constexpr std::string_view kIdList = "LIST";
constexpr std::string_view kIdListV2 = "LIS2";
constexpr std::string_view kIdDentV2 = "DNT2";
constexpr std::string_view kIdSend = "SEND";
constexpr std::string_view kIdRecv = "RECV";
constexpr std::string_view kIdQuit = "QUIT";
constexpr std::string_view kIdData = "DATA";
constexpr std::string_view kIdDone = "DONE";
constexpr std::string_view kIdDent = "DENT";
constexpr std::string_view kIdOkay = "OKAY";
constexpr std::string_view kIdFail = "FAIL";

std::string message(std::string_view id, std::initializer_list<std::uint32_t> fields) {
  std::string out(id);
  for (const auto field : fields) {
    append_u32(out, field);
  }
  return out;
}

// The body shared by a v2 stat answer and a v2 listing entry: errno, dev, ino, mode, nlink, uid,
// gid, size, atime, mtime, ctime. Everything but errno is zero for a missing file.
std::string stat_v2_fields(const std::optional<FileInfo>& info) {
  std::string out;
  append_u32(out, info ? 0 : ENOENT);
  append_u64(out, 0); // dev
  append_u64(out, 0); // ino
  append_u32(out, info ? info->st_mode() : 0);
  append_u32(out, info ? 1 : 0); // nlink
  append_u32(out, 0);            // uid
  append_u32(out, 0);            // gid
  append_u64(out, info ? info->size : 0);
  for (int time = 0; time < 3; ++time) { // atime, mtime, ctime
    append_u64(out, info ? info->mtime : 0);
  }
  return out;
}

std::string failure(std::string_view text) {
  return message(kIdFail, {static_cast<std::uint32_t>(text.size())}) + std::string(text);
}

class SyncSession {
public:
  SyncSession(Phone& phone, const std::shared_ptr<Stream>& stream)
      : phone_(phone), stream_(stream) {}

  void feed(std::string data) {
    const std::size_t size = data.size();
    if (consumed_ == buffer_.size()) {
      buffer_ = std::move(data);
      consumed_ = 0;
    } else {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
      buffer_ += data;
    }
    while (!done_ && step()) {
    }
    acknowledge(size);
  }

private:
  struct Upload {
    std::string path;
    std::uint32_t mode = kDefaultFileMode;
    std::string content; // while the upload is within kRecordedUploadLimit
    std::uint64_t size = 0;
    crypto::Sha256 digest;
    Status created;

    void take(std::string_view bytes) {
      size += bytes.size();
      if (size <= kRecordedUploadLimit)
        content += bytes;
      else
        content = {};
      digest.update(bytes);
    }
  };

  // Each payload is acknowledged once taken in; under a sync rate only after the time that many
  // bytes take at that rate, which holds the host's next payload back. The rate is read again
  // while a payload waits, so a change applies to it too: 0 lets it go at once.
  void acknowledge(std::size_t bytes) {
    pace_acknowledgement(std::make_shared<asio::steady_timer>(phone_.io), stream_, &phone_.knobs,
                         static_cast<double>(bytes));
  }

  static void pace_acknowledgement(std::shared_ptr<asio::steady_timer> timer,
                                   std::weak_ptr<Stream> stream, const Knobs* knobs,
                                   double bytes_left) {
    const std::uint64_t rate = knobs->sync_rate();
    if (rate == 0 || bytes_left <= 0) {
      if (auto open = stream.lock())
        open->ack();
      return;
    }
    const auto needed = std::chrono::duration<double>(bytes_left / static_cast<double>(rate));
    const auto step = std::min<std::chrono::duration<double>>(needed, kSyncRateStep);
    const auto started = std::chrono::steady_clock::now();
    timer->expires_after(std::chrono::duration_cast<std::chrono::microseconds>(step));
    timer->async_wait(
        [timer, stream, knobs, bytes_left, rate, started](const boost::system::error_code& error) {
          if (error || stream.expired())
            return;
          // What the time that really passed took in, late wake-ups included.
          const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
          pace_acknowledgement(timer, stream, knobs,
                               bytes_left - static_cast<double>(rate) * waited.count());
        });
  }

  void reply(const std::string& bytes) {
    if (auto stream = stream_.lock()) {
      stream->write(bytes);
    }
  }

  void finish(std::string_view failure_text = {}) {
    if (!failure_text.empty()) {
      reply(failure(failure_text));
    }
    done_ = true;
    if (auto stream = stream_.lock()) {
      stream->close();
    }
  }

  void note(FileOp op) {
    phone_.note([&](Record& record) { record.files.push_back(std::move(op)); });
  }

  // Handles one whole message from the front of the buffer; false when more input is needed.
  bool step() {
    const std::string_view input = std::string_view(buffer_).substr(consumed_);
    if (input.size() < kRequestSize) {
      return false;
    }
    const std::string_view id = input.substr(0, 4);
    const std::uint32_t length = read_u32(input.data() + 4);
    if (upload_) {
      if (id == kIdDone) {
        consumed_ += kRequestSize;
        complete_upload(length);
        return true;
      }
      if (id != kIdData || length > kDataMax) {
        finish("invalid data message");
        return false;
      }
    } else if (length > kPathMax) {
      finish("path too long");
      return false;
    }
    if (input.size() < kRequestSize + length) {
      return false;
    }
    const std::string_view body = input.substr(kRequestSize, length);
    consumed_ += kRequestSize + length;
    if (upload_) {
      // The file grows as the data arrives; once removed, later data goes nowhere.
      if (upload_->created) {
        phone_.files.append(upload_->path, body);
      }
      upload_->take(body);
    } else {
      serve(std::string(id), std::string(body));
    }
    return true;
  }

  void serve(const std::string& id, std::string path) {
    if (id == kIdStat) {
      stat(path);
    } else if ((id == kIdStatV2 || id == kIdLstatV2) && advertises("stat_v2")) {
      stat_v2(id, path);
    } else if (id == kIdList) {
      list(path);
    } else if (id == kIdListV2 && advertises("ls_v2")) {
      list_v2(path);
    } else if (id == kIdSend) {
      begin_upload(path);
    } else if (id == kIdRecv) {
      download(path);
    } else if (id == kIdQuit) {
      finish();
    } else {
      finish(fmt::format("unknown sync command '{}'", id));
    }
  }

  void stat(const std::string& path) {
    note(FileOp{std::string(kIdStat), path, 0, {}, true});
    const auto info = phone_.files.stat(path);
    reply(info ? message(kIdStat,
                         {info->st_mode(), static_cast<std::uint32_t>(info->size), info->mtime})
               : message(kIdStat, {0, 0, 0}));
  }

  [[nodiscard]] bool advertises(std::string_view feature) const {
    const std::lock_guard lock(phone_.mutex);
    return std::ranges::find(phone_.config.features, feature) != phone_.config.features.end();
  }

  // The files have no links, so STA2 and LST2 give the same answer, under the request's id.
  void stat_v2(const std::string& id, const std::string& path) {
    const auto info = phone_.files.stat(path);
    note(FileOp{id, path, 0, {}, info.has_value()});
    reply(id + stat_v2_fields(info));
  }

  // Each entry is DNT2, the stat fields and the name; the end is a DONE of an entry's size.
  void list_v2(const std::string& path) {
    const auto entries = phone_.files.list(path);
    note(FileOp{std::string(kIdListV2), path, 0, {}, entries.has_value()});
    if (entries) {
      for (const auto& [name, info] : *entries) {
        std::string entry = std::string(kIdDentV2) + stat_v2_fields(info);
        append_u32(entry, static_cast<std::uint32_t>(name.size()));
        reply(entry + name);
      }
    }
    std::string done =
        std::string(kIdDone) + std::string(stat_v2_fields(std::nullopt).size(), '\0');
    append_u32(done, 0);
    reply(done);
  }

  void list(const std::string& path) {
    const auto entries = phone_.files.list(path);
    note(FileOp{std::string(kIdList), path, 0, {}, entries.has_value()});
    if (entries) {
      for (const auto& [name, info] : *entries) {
        reply(message(kIdDent, {info.st_mode(), static_cast<std::uint32_t>(info.size), info.mtime,
                                static_cast<std::uint32_t>(name.size())}) +
              name);
      }
    }
    reply(message(kIdDone, {0, 0, 0, 0}));
  }

  // "PATH,MODE" with MODE in decimal, type bits included.
  void begin_upload(const std::string& spec) {
    Upload upload;
    upload.path = spec;
    if (const auto comma = spec.rfind(','); comma != std::string::npos) {
      upload.path = spec.substr(0, comma);
      const auto* end = spec.data() + spec.size();
      std::uint32_t mode = 0;
      if (std::from_chars(spec.data() + comma + 1, end, mode).ptr == end) {
        upload.mode = mode;
      }
    }
    // An upload that breaks off leaves what arrived under its name, as on a phone.
    upload.created = phone_.files.write(upload.path, {}, upload.mode & 07777);
    upload_ = std::move(upload);
  }

  void complete_upload(std::uint32_t mtime) {
    Upload upload = std::move(*upload_);
    upload_.reset();
    const Status written = upload.created;
    if (written) {
      // The file's time is the host's; a file removed meanwhile stays removed.
      (void)phone_.files.set_mode_and_time(upload.path, upload.mode, mtime);
    }
    note(FileOp{std::string(kIdSend), upload.path, upload.mode, std::move(upload.content),
                written.has_value(), upload.size, upload.digest.finish_hex()});
    reply(written ? message(kIdOkay, {0})
                  : failure(fmt::format("couldn't create file: {}", written.error().message)));
  }

  void download(const std::string& path) {
    const auto info = phone_.files.stat(path);
    const auto content = phone_.files.read(path);
    note(FileOp{std::string(kIdRecv), path, 0, {}, content.has_value()});
    if (!content) {
      reply(
          failure(info ? "read failed: Is a directory" : "open failed: No such file or directory"));
      return;
    }
    for (std::size_t at = 0; at < content->size(); at += kDataMax) {
      const auto chunk = std::string_view(*content).substr(at, kDataMax);
      reply(message(kIdData, {static_cast<std::uint32_t>(chunk.size())}) + std::string(chunk));
    }
    reply(message(kIdDone, {0}));
  }

  Phone& phone_;
  std::weak_ptr<Stream> stream_;
  std::string buffer_;
  std::size_t consumed_ = 0; // bytes at the front of `buffer_` already handled
  std::optional<Upload> upload_;
  bool done_ = false;
};

} // namespace

ServiceStart sync_service(Phone& phone) {
  return [&phone](const std::shared_ptr<Stream>& stream, Transport&) {
    auto session = std::make_shared<SyncSession>(phone, stream);
    stream->manual_ack = true;
    stream->on_data = [session](std::string data) { session->feed(std::move(data)); };
  };
}

} // namespace kavro::phonesim

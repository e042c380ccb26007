// The connection's side of the modem command watch: its pool, its log fields and
// its port.
#include <optional>
#include <string>

#include "common/phonebook/phonebook.h"
#include "common/platform/paths.h"
#include "server/connection/psproto1.h"
#include "server/logging/log.h"

namespace quorin {

void PSProto1::WriteWatched(const uint8_t* bytes, size_t len) {
  class Host final : public ModemWatchHost {
   public:
    explicit Host(PSProto1& c) : c_(c), settings_(GetLogSettings()) {}

    bool NoDialIn() override { return c_.pool_->NoDialIn != 0; }
    bool BlockDialOut() override { return c_.pool_->BlockDialOut != 0; }
    bool DialLoggingDisabled() override { return settings_ && settings_->disableDialLogging != 0; }
    bool LoadPhoneBook(PhoneBook& out) override { return quorin::LoadPhoneBook(*c_.pool_, out) == 1; }
    bool IsNumberAllowed(std::string_view number) override {
      const std::string path = DialRulesPath(DataFolder(), FieldView(c_.pool_->Name));
      bool refused = false;
      const bool allowed = quorin::IsNumberAllowed(path, number, &refused);
      if (refused) LogEvent("ERROR", "", "Dial rules file refused (link or not a regular file): " + path);
      return allowed;
    }
    void LogEvent(std::string_view event, std::string_view phone, std::string_view comment) override {
      const ConnectionFields f = fields();
      quorin::LogEvent(LogRecord{.ip = f.address, .host = f.hostName, .pool = f.poolName,
                                 .port = f.chosenPort, .event = event, .user = f.user,
                                 .phone = phone, .comment = comment});
    }
    void LogBlockedDial(std::string_view number) override {
      const ConnectionFields f = fields();
      LogDialedCall(LogTimestamp(), "BLOCKED", number, f.user, f.hostName, f.address, f.chosenPort,
                    f.poolName, std::nullopt, std::nullopt);
    }
    void StartDialRecord(std::string_view phone) override {
      const ConnectionFields f = fields();
      quorin::StartDialRecord(c_.driverId_.load(), f.poolName, f.user, f.hostName, f.address, phone,
                              f.chosenPort);
    }
    void NoticeRefusal(uint32_t code) override {
      Flush();
      c_.SendNotice(code);
      c_.Pause(c_.timings_.noticePauseMs);
    }
    // The pieces the watch cuts at line ends go out together, in one write.
    void WriteToModem(const uint8_t* b, size_t n) override { pending_.append(reinterpret_cast<const char*>(b), n); }
    void Flush() {
      if (c_.driver_ && !pending_.empty())
        (void)c_.driver_->Write(static_cast<uint32_t>(pending_.size()),
                                reinterpret_cast<const uint8_t*>(pending_.data()));
      pending_.clear();
    }
    bool Closing() override { return c_.closing_.load(); }

   private:
    // Every record carries the freshest host name the lookup has found.
    ConnectionFields fields() {
      c_.UpdateHostName();
      return c_.record_.Snapshot();
    }
    PSProto1& c_;
    std::shared_ptr<const LogSettings> settings_;
    std::string pending_;
  };
  Host host(*this);
  commandWatch_.Write(bytes, len, host);
  host.Flush();
}

}  // namespace quorin

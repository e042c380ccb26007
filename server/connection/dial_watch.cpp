// The relay's side of the modem command watch: its pool, its log fields and its port.
#include <optional>
#include <string>

#include "common/phonebook/phonebook.h"
#include "common/platform/paths.h"
#include "server/config/settings.h"
#include "server/connection/client_link.h"
#include "server/connection/connection_log.h"
#include "server/connection/port_lease.h"
#include "server/connection/relay.h"
#include "server/logging/log.h"

namespace quorin {

void Relay::WriteWatched(const uint8_t* bytes, size_t len) {
  class Host final : public ModemWatchHost {
   public:
    explicit Host(Relay& r) : r_(r), settings_(GetLogSettings()) {}

    bool NoDialIn() override { return r_.lease_.Pool().NoDialIn != 0; }
    bool BlockDialOut() override { return r_.lease_.Pool().BlockDialOut != 0; }
    bool DialLoggingDisabled() override { return settings_ && settings_->disableDialLogging != 0; }
    bool LoadPhoneBook(PhoneBook& out) override { return quorin::LoadPhoneBook(r_.lease_.Pool(), out) == 1; }
    bool IsNumberAllowed(std::string_view number) override {
      const std::string path = DialRulesPath(DataFolder(), FieldView(r_.lease_.Pool().Name));
      bool refused = false;
      const bool allowed = quorin::IsNumberAllowed(path, number, &refused);
      if (refused) LogEvent("ERROR", "", "Dial rules file refused (link or not a regular file): " + path);
      return allowed;
    }
    void LogEvent(std::string_view event, std::string_view phone, std::string_view comment) override {
      r_.log_.LogPhone(event, phone, comment);
    }
    void LogBlockedDial(std::string_view number) override {
      const ConnectionFields f = fields();
      LogDialedCall(LogTimestamp(), "BLOCKED", number, f.user, f.hostName, f.address, f.chosenPort,
                    f.poolName, std::nullopt, std::nullopt);
    }
    void StartDialRecord(std::string_view phone) override {
      const ConnectionFields f = fields();
      quorin::StartDialRecord(r_.lease_.DialId(), f.poolName, f.user, f.hostName, f.address, phone,
                              f.chosenPort);
    }
    void NoticeRefusal(uint32_t code) override {
      Flush();
      SendServerNotice(r_.link_, code);
      Pause(r_.timings_.noticePauseMs);
    }
    // The pieces the watch cuts at line ends go out together, in one write.
    void WriteToModem(const uint8_t* b, size_t n) override { pending_.append(reinterpret_cast<const char*>(b), n); }
    void Flush() {
      SerialDrive* driver = r_.lease_.Driver();
      if (driver && !pending_.empty())
        (void)driver->Write(static_cast<uint32_t>(pending_.size()),
                            reinterpret_cast<const uint8_t*>(pending_.data()));
      pending_.clear();
    }
    bool Closing() override { return r_.closing_.load(); }

   private:
    // Every record carries the freshest host name the lookup has found.
    ConnectionFields fields() {
      r_.log_.UpdateHostName();
      return r_.log_.Fields();
    }
    Relay& r_;
    std::shared_ptr<const LogSettings> settings_;
    std::string pending_;
  };
  Host host(*this);
  commandWatch_.Write(bytes, len, host);
  host.Flush();
}

}  // namespace quorin

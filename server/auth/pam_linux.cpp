/*
 * Checks a login name and password against the PAM stack of this service. VerifyPassword hands PAM
 * the converse callback and a pointer to its local Answers; PAM calls back for each prompt during
 * authentication, and the account check follows only when the password was accepted.
 */
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

#include "server/auth/auth.h"

namespace quorin {
namespace {

// Answers password prompts with the password and name prompts with the user;
// messages are dropped.
struct Answers {
  const std::string* user;
  const std::string* password;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* answers = static_cast<Answers*>(data);
  // Zeroed, so a message without an answer keeps a null resp. PAM releases the array and its
  // strings with free, hence calloc and strdup.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        text = answers->password->c_str();
        break;
      case PAM_PROMPT_ECHO_ON:
        text = answers->user->c_str();
        break;
      default:
        break;
    }
    // On failure PAM receives no array, so the copies made so far are wiped and freed here.
    if (text != nullptr && (out[i].resp = strdup(text)) == nullptr) {
      for (int j = 0; j < i; ++j) {
        if (out[j].resp) {
          explicit_bzero(out[j].resp, std::strlen(out[j].resp));
          std::free(out[j].resp);
        }
      }
      std::free(out);
      return PAM_BUF_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

std::string PamServiceFileText() {
  return "# Password check of Quorin Server logins (pools that require an authenticated user)\n"
         "@include common-auth\n"
         "@include common-account\n";
}

bool VerifyPassword(std::string_view login, std::string_view password) {
  std::string user(login);
  size_t slash = login.find('\\');
  // Drops a domain prefix: for LAB\anna slash is 3 and the user becomes anna. A leading backslash
  // is kept as part of the name.
  if (slash != std::string_view::npos && slash > 0) user = std::string(login.substr(slash + 1));
  std::string secret(password);
  Answers answers{&user, &secret};
  pam_conv conversation{converse, &answers};
  pam_handle_t* handle = nullptr;
  bool ok = false;
  int rc = pam_start(kPamService, user.c_str(), &conversation, &handle);
  if (rc == PAM_SUCCESS) {
    rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A correct password is not enough: an expired account, for example, is refused here.
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ok = rc == PAM_SUCCESS;
  }
  // Must run before answers goes out of scope, with the last result as PAM expects.
  if (handle != nullptr) pam_end(handle, rc);
  explicit_bzero(secret.data(), secret.size());
  return ok;
}

}  // namespace quorin

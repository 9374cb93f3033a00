// The credential store on Linux: the Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. An entry is an item with the attributes "service" and "account" in the default
// collection, matched by those two attributes alone.
#include <libsecret/secret.h>

#include <cstring>
#include <string>

#include "platform/credential_store.hpp"

namespace quorvel::platform {

namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"app.quorvel.vault.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

Result<SecureText> read_credential(std::string_view service, std::string_view account) {
  const std::string service_text(service), account_text(account);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &error, "service",
                                              service_text.c_str(), "account", account_text.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return fail(error_text(error));
  }
  // A locked collection answers like a missing entry.
  if (secret == nullptr)
    return fail("no entry for " + service_text + " / " + account_text + " in the Secret Service");
  SecureText text(secret, secret + std::strlen(secret));
  secret_password_free(secret);  // wipes the store's copy
  return text;
}

Status store_credential(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string service_text(service), account_text(account);
  const std::string label = service_text + " " + account_text;
  SecureText value(secret.begin(), secret.end());
  value.push_back('\0');
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value.data(), nullptr, &error, "service", service_text.c_str(),
                                               "account", account_text.c_str(), nullptr);
  if (error != nullptr) return fail(error_text(error));
  if (!stored) return fail("the Secret Service did not store the entry");
  return {};
}

}  // namespace quorvel::platform

// The credential store on Linux: the Secret Service (gnome-keyring, KeePassXC, ...) through
// libsecret. An entry is an item with the attributes "service", "account" and "vault" in the
// default collection; an entry of an earlier version has only the first two.
// The item paths and their secrets are read without item objects (see read_unnamed_entry).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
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
                                          {"vault", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

std::string missing_text(const std::string& service, const std::string& account) {
  return "no entry for " + service + " / " + account + " in the Secret Service";
}

Result<SecureText> read_vault_entry(const std::string& service, const std::string& account,
                                    const std::string& vault) {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(credential_schema(), nullptr, &error, "service", service.c_str(), "account",
                                  account.c_str(), "vault", vault.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return fail(error_text(error));
  }
  // A locked collection answers like a missing entry.
  if (secret == nullptr) return fail(missing_text(service, account));
  SecureText text(secret, secret + std::strlen(secret));
  secret_password_free(secret);  // wipes the store's copy
  return text;
}

// Whether the item at `path` names a vault. Read as a property over the service's own connection,
// so no item object is made for it.
Result<bool> names_a_vault(SecretService* service, const char* path) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path,
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (error != nullptr) return fail(error_text(error));
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  const gchar* value = nullptr;
  const bool named = g_variant_lookup(boxed, "vault", "&s", &value);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return named;
}

// The entry named by service and account alone: a lookup by those two would match the entry of any
// vault as well, so the items are listed and the one without a vault name is taken.
Result<SecureText> read_unnamed_entry(const std::string& service_name, const std::string& account) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error != nullptr) {
    if (service != nullptr) g_object_unref(service);
    return fail(error_text(error));
  }
  std::unique_ptr<SecretService, void (*)(SecretService*)> owned_service(
      service, [](SecretService* s) { g_object_unref(s); });
  GHashTable* attributes = secret_attributes_build(credential_schema(), "service", service_name.c_str(),
                                                   "account", account.c_str(), nullptr);
  gchar** unlocked = nullptr;
  const gboolean searched = secret_service_search_for_dbus_paths_sync(
      service, credential_schema(), attributes, nullptr, &unlocked, nullptr, &error);
  g_hash_table_unref(attributes);
  std::unique_ptr<gchar*, void (*)(gchar**)> owned_paths(unlocked, g_strfreev);
  if (error != nullptr) return fail(error_text(error));
  if (!searched || unlocked == nullptr) return fail(missing_text(service_name, account));
  // Items of a locked collection are left out: they answer like missing ones.
  for (gchar** path = unlocked; *path != nullptr; ++path) {
    auto named = names_a_vault(service, *path);
    if (!named) return named.failure();
    if (*named) continue;
    SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, *path, nullptr, &error);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return fail(error_text(error));
    }
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* secret = secret_value_get(value, &length);
    SecureText text(secret, secret + length);
    secret_value_unref(value);  // wipes the store's copy
    return text;
  }
  return fail(missing_text(service_name, account));
}

}  // namespace

Result<SecureText> read_credential(std::string_view service, std::string_view account,
                                   std::string_view vault) {
  const std::string service_text(service), account_text(account);
  if (vault.empty()) return read_unnamed_entry(service_text, account_text);
  return read_vault_entry(service_text, account_text, std::string(vault));
}

Status store_credential(std::string_view service, std::string_view account, std::string_view vault,
                        std::string_view secret) {
  const std::string service_text(service), account_text(account), vault_text(vault);
  if (vault_text.empty()) return fail("an entry is stored only under the name of its vault");
  const std::string label = service_text + " " + account_text + " " + vault_text;
  SecureText value(secret.begin(), secret.end());
  value.push_back('\0');
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.data(), nullptr, &error, "service",
      service_text.c_str(), "account", account_text.c_str(), "vault", vault_text.c_str(), nullptr);
  if (error != nullptr) return fail(error_text(error));
  if (!stored) return fail("the Secret Service did not store the entry");
  return {};
}

}  // namespace quorvel::platform

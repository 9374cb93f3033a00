#pragma once
// Opening and keying the vault database, its schema, and the one-time conversion of the older store.
#include <filesystem>
#include <string>

#include "db/connection.hpp"
#include "security/blob.hpp"
#include "support/result.hpp"
#include "support/secure_bytes.hpp"

namespace quorvel::db {

inline constexpr const char* kDatabaseFileName = "documents.db";

// The passphrase form of the key: 64 lowercase hexadecimal characters of the DEK, in a buffer that
// wipes itself.
SecureText passphrase_for(security::KeyView dek);

Result<Connection> init_db(const std::filesystem::path& data_dir, security::KeyView dek);

}  // namespace quorvel::db

#include "lib/dispatcher.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <string_view>

#include "commands/backup/backup.hpp"
#include "commands/child_process.hpp"
#include "commands/document_delete.hpp"
#include "commands/document_import.hpp"
#include "commands/document_queries.hpp"
#include "commands/timeline_commands.hpp"
#include "commands/window_commands.hpp"
#include "lib/command_args.hpp"
#include "lib/worker_pool.hpp"

namespace quorvel {
namespace {

namespace cmd = quorvel::commands;
using ordered = nlohmann::ordered_json;

// What a body needs besides the page's arguments.
struct Context {
  Shell& shell;
  AppState* state;  // never null for the commands that need it
  const CommandArgs& args;
};

using Handler = Result<std::string> (*)(Context&);

struct Command {
  std::string_view name;
  CommandThread runs;
  bool needs_state;
  Handler handler;
};

const std::string kNull = "null";

template <class T>
std::string json_list(const std::vector<T>& items) {
  return cmd::to_json_text(std::span<const T>(items));
}

Result<std::string> null_or(const Status& status) {
  if (!status) return status.failure();
  return kNull;
}

Result<std::string> get_documents(Context& c) { return cmd::get_documents_json(*c.state); }

Result<std::string> import_document(Context& c) {
  auto source = c.args.text("sourcePath");
  if (!source) return source.failure();
  auto record = cmd::import_document(*c.state, *source, cmd::ocr_adapter_dir());
  if (!record) return record.failure();
  return cmd::to_json_text(cmd::to_json(*record));
}

Result<std::string> delete_document(Context& c) {
  auto id = c.args.integer("id");
  if (!id) return id.failure();
  return null_or(cmd::delete_document(*c.state, *id));
}

Result<std::string> get_document_blocks(Context& c) {
  auto doc_id = c.args.integer("docId");
  if (!doc_id) return doc_id.failure();
  auto blocks = cmd::get_document_blocks(*c.state, *doc_id);
  if (!blocks) return blocks.failure();
  return json_list(*blocks);
}

Result<std::string> update_document_block(Context& c) {
  auto id = c.args.integer("id");
  if (!id) return id.failure();
  auto text = c.args.text("text");
  if (!text) return text.failure();
  auto tag = c.args.text_or_null("tag");
  if (!tag) return tag.failure();
  return null_or(cmd::update_document_block(*c.state, *id, *text, *tag));
}

Result<std::string> search_document_blocks(Context& c) {
  auto query = c.args.text("query");
  if (!query) return query.failure();
  auto hits = cmd::search_document_blocks(*c.state, *query);
  if (!hits) return hits.failure();
  return json_list(*hits);
}

Result<std::string> get_timeline_records(Context& c) {
  auto records = cmd::get_timeline_records(*c.state);
  if (!records) return records.failure();
  return cmd::serialize_timeline_records(*records);
}

Result<cmd::TimelineRecord> record_argument(Context& c) {
  auto value = c.args.value("record");
  if (!value) return value.failure();
  auto record = cmd::parse_timeline_record(*value);
  if (!record) return c.args.invalid("record", record.error());
  return record;
}

Result<std::string> add_timeline_record(Context& c) {
  auto record = record_argument(c);
  if (!record) return record.failure();
  auto id = cmd::add_timeline_record(*c.state, *record);
  if (!id) return id.failure();
  return std::to_string(*id);
}

Result<std::string> update_timeline_record(Context& c) {
  auto record = record_argument(c);
  if (!record) return record.failure();
  return null_or(cmd::update_timeline_record(*c.state, *record));
}

Result<std::string> delete_timeline_record(Context& c) {
  auto category = c.args.text("category");
  if (!category) return category.failure();
  auto id = c.args.integer("id");
  if (!id) return id.failure();
  return null_or(cmd::delete_timeline_record(*c.state, *category, *id));
}

Result<std::string> export_backup(Context& c) {
  auto password = c.args.text("password");
  if (!password) return password.failure();
  auto dest_dir = c.args.text("destDir");
  if (!dest_dir) return dest_dir.failure();
  auto path = cmd::export_backup(*c.state, *dest_dir, *password);
  if (!path) return path.failure();
  return cmd::to_json_text(ordered(*path));
}

Result<std::string> import_backup(Context& c) {
  auto archive = c.args.text("archivePath");
  if (!archive) return archive.failure();
  auto password = c.args.text("password");
  if (!password) return password.failure();
  return null_or(cmd::import_backup(*c.state, *archive, *password));
}

Result<std::string> open_main_window(Context& c) { return null_or(cmd::open_main_window(c.shell)); }

Result<std::string> open_document_window(Context& c) {
  auto id = c.args.integer("id");
  if (!id) return id.failure();
  return null_or(cmd::open_document_window(c.shell, *id));
}

// The fourteen commands: where each runs and whether it needs the shared state. The backup export
// reads the vault through the state's data folder, so it needs the state as well. Import, export and
// restore can take minutes, so they run on workers of their own. Every other command that uses the
// database may wait for the database lock while a long command holds it: these wait on the one
// worker of their own, never on the main thread, and run one at a time in the order of their calls
// (two edits of one block are stored as the page made them). The window commands, which never wait
// for the database, thus always find a free worker.
constexpr auto kOrdered = CommandThread::OrderedWorker;
constexpr auto kWorker = CommandThread::Worker;
constexpr auto kLong = CommandThread::LongTaskWorker;
constexpr std::array<Command, 14> kCommands{{
    {"get_documents", kOrdered, true, get_documents},
    {"import_document", kLong, true, import_document},
    {"delete_document", kOrdered, true, delete_document},
    {"get_document_blocks", kOrdered, true, get_document_blocks},
    {"update_document_block", kOrdered, true, update_document_block},
    {"search_document_blocks", kOrdered, true, search_document_blocks},
    {"get_timeline_records", kOrdered, true, get_timeline_records},
    {"add_timeline_record", kOrdered, true, add_timeline_record},
    {"update_timeline_record", kOrdered, true, update_timeline_record},
    {"delete_timeline_record", kOrdered, true, delete_timeline_record},
    {"export_backup", kLong, true, export_backup},
    {"import_backup", kLong, true, import_backup},
    {"open_main_window", kWorker, false, open_main_window},
    {"open_document_window", kWorker, false, open_document_window},
}};

const Command* find_command(const std::string& name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

struct Dispatcher::Impl {
  Impl(Shell& s, std::size_t workers) : shell(s), ordered(1), pool(workers), long_task_pool(workers) {}

  WorkerPool& pool_for(CommandThread runs) {
    switch (runs) {
      case CommandThread::OrderedWorker:
        return ordered;
      case CommandThread::Worker:
        return pool;
      case CommandThread::LongTaskWorker:
        break;
    }
    return long_task_pool;
  }

  // Runs one call to its answer. Whatever the body does, also throwing, the call gets one answer;
  // the database lock is scoped inside the bodies, so an exception releases it on the way out.
  Result<std::string> run(const Command& command, const std::string& name, const nlohmann::json& args) {
    try {
      AppState* current = state.load();
      if (command.needs_state && current == nullptr) {
        return fail("state not managed for field `state` on command `" + name +
                    "`. You must call `.manage()` before using this command");
      }
      if (command.needs_state) {
        if (auto reason = current->unusable()) return fail(*reason);
      }
      CommandArgs reader(name, args);
      Context context{shell, current, reader};
      return command.handler(context);
    } catch (const std::exception& e) {
      return fail("command " + name + " failed: " + e.what());
    } catch (...) {
      return fail("command " + name + " failed");
    }
  }

  Shell& shell;
  std::atomic<AppState*> state{nullptr};
  // Last, so their threads are joined before the rest goes. One thread: its calls run in order.
  WorkerPool ordered;
  WorkerPool pool;
  WorkerPool long_task_pool;
};

Dispatcher::Dispatcher(Shell& shell, std::size_t workers) : impl_(std::make_unique<Impl>(shell, workers)) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::manage(AppState& state) { impl_->state.store(&state); }

void Dispatcher::shut_down(std::chrono::milliseconds child_grace) {
  impl_->ordered.close();
  impl_->pool.close();
  impl_->long_task_pool.close();
  commands::stop_child_processes(child_grace);
}

bool Dispatcher::idle() {
  return impl_->ordered.idle() && impl_->pool.idle() && impl_->long_task_pool.idle();
}

std::string Dispatcher::not_found_text(const std::string& name) { return "Command " + name + " not found"; }

bool Dispatcher::dispatch_command(const std::string& name, const nlohmann::json& args, CommandAnswer answer) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  impl_->pool_for(command->runs).post([impl = impl_.get(), command, name, args, answer = std::move(answer)] {
    auto result = impl->run(*command, name, args);
    try {
      answer(std::move(result));
    } catch (...) {
      // The shell's answer channel failing is not something a worker can repair.
    }
  });
  return true;
}

}  // namespace quorvel

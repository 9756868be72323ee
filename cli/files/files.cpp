/*
 * Prepares everything a `files` subcommand needs and then hands over to the one chosen. The
 * session gives the key, the key gives the account, and both give the tree, so the steps cannot be
 * reordered. Any failure on the way returns at once, before the subcommand runs. The parsed
 * command is a variant, and its type alone picks the handler.
 */
#include "cli/files/files.hpp"

#include "cli/files/files_get.hpp"
#include "cli/files/files_list.hpp"
#include "cli/files/files_mkdir.hpp"
#include "cli/files/files_move.hpp"
#include "cli/files/files_put.hpp"
#include "cli/files/files_share.hpp"
#include "cli/files/files_shares.hpp"
#include "cli/files/files_trash.hpp"
#include "cli/files/files_tree.hpp"
#include "cli/service/api_session.hpp"
#include "core/error.hpp"

#include <variant>

namespace velmorix::cli {

namespace {

// One branch per subcommand, each given the tree and its own options.
struct Dispatch {
  // A reference to the tree held by files_command, so the const operators can still pass it on as
  // mutable.
  VaultTree& tree;

  Result<void> operator()(const FilesCommand::Ls& ls) const { return files_ls(tree, ls); }
  Result<void> operator()(const FilesCommand::Put& put) const { return files_put(tree, put); }
  Result<void> operator()(const FilesCommand::Get& get) const { return files_get(tree, get); }
  Result<void> operator()(const FilesCommand::Mkdir& mkdir) const {
    TRY(make_folder_path(tree, mkdir.path)); // the folder's id is not shown
    return {};
  }
  Result<void> operator()(const FilesCommand::Mv& mv) const { return files_mv(tree, mv); }
  Result<void> operator()(const FilesCommand::Rm& rm) const { return files_rm(tree, rm); }
  Result<void> operator()(const FilesCommand::Restore& restore) const { return files_restore(tree, restore); }
  Result<void> operator()(const FilesCommand::Share& share) const { return files_share(tree, share); }
  Result<void> operator()(const FilesCommand::Shares& shares) const { return files_shares(tree, shares); }
  Result<void> operator()(const FilesCommand::Unshare& unshare) const { return files_unshare(tree, unshare); }
};

} // namespace

Result<void> files_command(const Cli& cli, const FilesCommand& command) {
  TRY_ASSIGN(const auto session, open_session(cli.server, cli.key_file, NeedKey::yes));
  // Guards the dereference of the optional key on the next line.
  core::invariant(session.key.has_value(), "a session opened with a key needed holds one");
  TRY_ASSIGN(const auto account, fetch_account(session.connection, session.key->key));
  // Every subcommand, mkdir and unshare too, starts only once the whole tree is read and opened.
  TRY_ASSIGN(auto tree, read_vault(session, account));
  // std::visit needs a matching overload for each alternative, so a new subcommand without one
  // does not compile.
  return std::visit(Dispatch{tree}, command.value);
}

} // namespace velmorix::cli

// config: lists the contexts of the client configuration that the other
// commands read, and changes it (use-context, merge, remove-context) through
// the one safe rewrite of clientconfig::Update; and the completion of the
// global flags from that configuration.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "src/base/output.h"
#include "src/base/table_writer.h"
#include "src/base/text.h"
#include "src/cli/client_config_update.h"
#include "src/cli/command_families.h"
#include "src/client/transport.h"
#include "src/clientconfig/config.h"
#include "src/clientconfig/file.h"
#include "src/clientconfig/merge.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/runner/fleet_provider.h"
#include "src/runner/output_flag.h"

namespace nimb::cli {

// Three paths lead through the client configuration. The listing finds the file, loads it, reduces
// it to rows and prints them as a table or a structured format. The changing commands hand
// UpdateClientConfig a callback that edits the Config in place and composes a report, which is
// printed after the update has succeeded. Completion loads the configuration when candidates are
// asked for and answers a failure with no candidates. The registered actions and completions hold
// the root's connection options by reference, so those options must outlive the command tree.
std::string CurrentContextLine(const clientconfig::Config& config) {
  std::string current = clientconfig::CurrentContext(config);
  return current.empty() ? "" : absl::StrCat("current context is ", Quote(current), "\n");
}

// Finds the file the options select, runs `change` inside clientconfig::Update and writes the
// report last. `change` must set its report through the reference it is given, not print, or
// output could announce a change that then fails.
Error UpdateClientConfig(
    const commandtree::CommandEnv& env, const runner::ConnectionOptions& root, bool create_missing,
    const std::function<Error(clientconfig::Config&, std::string& report)>& change) {
  Expected<runner::ClientConfigPath> where = runner::FindClientConfig(root.config_path);
  if (!where) return where.error();
  // Lives outside the callback because it is filled during the update and written after it.
  std::string report;
  clientconfig::UpdateOptions options;
  options.create_missing = create_missing;
  if (Error err = clientconfig::Update(
          env.ctx, where->path, options,
          [&](clientconfig::Config& config) { return change(config, report); })) {
    // Leaves the report unwritten, even if `change` had already composed it before the update
    // failed.
    return err;
  }
  return WriteTo(env.out, report);
}

namespace {

namespace cc = clientconfig;

// The options of `config contexts`.
struct ConfigContextsOptions {
  output::OutputFlag output;
};

// One context as `config contexts` shows it. Credentials are left out on
// purpose: no form of the listing ever prints them.
struct ContextRow {
  std::string name;
  bool current = false;
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
  std::string server_name;
};

// One row per context, sorted by name; `current` marks the context that a
// command without --context uses.
std::vector<ContextRow> ContextRows(const cc::Config& config) {
  // Looked up once, before the loop; a row is then current when its name equals this one.
  const std::string current = cc::CurrentContext(config);
  std::vector<ContextRow> rows;
  // Nothing is sorted here: the order of the rows is the iteration order of config.contexts, and
  // both output forms keep it.
  for (const auto& [name, context] : config.contexts) {
    // Filled by position, so this must follow the field order of ContextRow. endpoints and nodes
    // have the same type: swapping them would still compile and show the addresses in the wrong
    // columns.
    rows.push_back({name, name == current, context.endpoints, context.nodes, context.server_name});
  }
  return rows;
}

// Leaves out the server name, which the structured formats carry. The result is that of Flush, so
// the rows must all be written before it.
Error WriteContextsTable(std::ostream& out, const std::vector<ContextRow>& rows) {
  TableWriter table(out);
  table.Write("CURRENT\tNAME\tENDPOINTS\tNODES\n");
  for (const ContextRow& row : rows) {
    // The tab after the marker is written for every row. A context that is not current thus starts
    // with an empty cell, and its name stays in the second column.
    table.Write(absl::StrCat(row.current ? "*" : "", "\t", output::PrintableCell(row.name), "\t",
                             output::JoinedCells(row.endpoints), "\t",
                             output::JoinedCells(row.nodes), "\n"));
  }
  return table.Flush();
}

// [{"name": ..., "current": ..., "endpoints": [...], "nodes": [...],
// "serverName": ...}, ...], every member present.
std::string ContextsJson(const std::vector<ContextRow>& rows) {
  // JsonArray gets elements that are already JSON text, so each string is encoded before it is
  // added; raw strings would end up unquoted.
  auto strings = [](const std::vector<std::string>& items) {
    std::vector<std::string> elements;
    for (const std::string& item : items) elements.push_back(output::JsonString(item));
    return output::JsonArray(elements);
  };
  std::vector<std::string> elements;
  for (const ContextRow& row : rows) {
    elements.push_back(output::JsonObject()
                           .Add("name", output::JsonString(row.name))
                           .Add("current", output::JsonBool(row.current))
                           .Add("endpoints", strings(row.endpoints))
                           .Add("nodes", strings(row.nodes))
                           .Add("serverName", output::JsonString(row.server_name))
                           .Text());
  }
  return output::JsonArray(elements);
}

Error RunConfigContexts(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root,
                        ConfigContextsOptions& options) {
  Expected<runner::ClientConfigPath> where = runner::FindClientConfig(root.config_path);
  if (!where) return where.error();
  // Loads the file directly, without UpdateClientConfig, because listing changes nothing. A file
  // that cannot be loaded is an error here, unlike in completion.
  Expected<cc::Config> config = cc::LoadFile(where->path);
  if (!config) return config.error();
  std::vector<ContextRow> rows = ContextRows(*config);
  if (options.output.format() == output::OutputFormat::kTable)
    return WriteContextsTable(env.out, rows);
  // The other formats all start from the same JSON text, so a member added in ContextsJson reaches
  // each of them.
  return output::WriteStructured(env.out, options.output.format(), ContextsJson(rows));
}

Error RunUseContext(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root) {
  // Needs at least one argument, as index 0 is read without a check; the command is registered
  // with the count 1 for this.
  const std::string& name = env.args[0];
  return UpdateClientConfig(env, root, false, [&](cc::Config& config, std::string& report) {
    // Checked before the assignment, so that the file cannot come to name a current context it
    // does not hold.
    if (!config.contexts.contains(name)) return cc::ErrContextDoesNotExist(config, name);
    config.context = name;
    // Composed after the assignment, since it reads the current context back from the changed
    // configuration.
    report = CurrentContextLine(config);
    return Error();
  });
}

Error RunRemoveContext(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root) {
  const std::string& name = env.args[0];
  return UpdateClientConfig(env, root, false, [&](cc::Config& config, std::string& report) {
    // Comes before the check for the last context, so an unknown name is reported as unknown even
    // when the file holds a single context.
    if (!config.contexts.contains(name)) return cc::ErrContextDoesNotExist(config, name);
    // A file without contexts no longer loads.
    if (config.contexts.size() == 1) {
      return Error::New(absl::StrFormat("cannot remove the only context %s", Quote(name)));
    }
    // The stored name may have blanks around it, so it is trimmed for the comparison: removing
    // beta also clears a stored "beta ". Without the clearing, the file would go on naming a
    // context that is gone. Removing another context leaves the field as it was.
    if (TrimSpace(config.context) == name) config.context.clear();
    // `name` refers to the command's argument, not to the key in the map, so it can still be used
    // for the report after the erase.
    config.contexts.erase(name);
    report = absl::StrCat("removed context ", Quote(name), "\n");
    return Error();
  });
}

// The line that tells what became of one merged context.
std::string MergeLine(const cc::MergedContext& merged) {
  using Outcome = cc::MergedContext::Outcome;
  if (merged.outcome == Outcome::kAdded) {
    return absl::StrCat("added context ", Quote(merged.name), "\n");
  }
  if (merged.outcome == Outcome::kUnchanged) {
    return absl::StrCat("context ", Quote(merged.name), " unchanged\n");
  }
  // Reached for any outcome other than the two above, so a new Outcome value needs its own branch
  // or it would be reported as a rename. A context alpha that had to give way reads: renamed
  // context "alpha" to "alpha-1".
  return absl::StrCat("renamed context ", Quote(merged.from), " to ", Quote(merged.name), "\n");
}

Error RunMerge(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root) {
  // The command is registered with the count -1, which sets no fixed number of arguments, so the
  // empty case is refused here.
  if (env.args.empty()) return Error::New("requires at least 1 arg(s), only received 0");
  // Every file is loaded before the configuration is touched: one that does
  // not load ends the command with nothing written.
  std::vector<cc::Config> incoming;
  for (const std::string& file : env.args) {
    Expected<cc::Config> config = cc::LoadFile(file);
    if (!config) return config.error();
    // A context whose credentials cannot work would fail every command
    // once it is current.
    for (const auto& [name, context] : config->contexts) {
      if (Error err = client::CheckMutualTlsCredentials(context)) {
        // Two wraps, file outside and context inside, because several files may be given and each
        // may hold several contexts.
        return Error::Wrap(absl::StrCat("merge ", file),
                           Error::Wrap(absl::StrCat("context ", Quote(name)), err));
      }
    }
    // Keeps the order of the command line, which matters to the merge: the last file's current
    // context is the one that becomes current.
    incoming.push_back(*std::move(config));
  }
  // Passes true for create_missing, unlike use-context and remove-context, which need a context
  // that already exists. A first merge can therefore start from no file at all.
  return UpdateClientConfig(env, root, true, [&](cc::Config& config, std::string& report) {
    for (const cc::MergedContext& merged : cc::MergeConfigs(config, incoming)) {
      absl::StrAppend(&report, MergeLine(merged));
    }
    // Must follow the merge, which may have changed the current context; it adds nothing when none
    // is current.
    absl::StrAppend(&report, CurrentContextLine(config));
    return Error();
  });
}

// The context names of the client configuration the line selects, for any
// flag or argument that names a context.
commandtree::Completion ContextNameCompletion(const runner::ConnectionOptions& options) {
  // Captures the options by reference, so the lookup sees what the flags on the completed line
  // have set, such as --config; a copy would keep the values from when the tree was built.
  return commandtree::Completion::Computed([&options] {
    std::vector<std::string> names;
    Expected<clientconfig::Config> config = runner::LoadClientConfig(options);
    // The error is dropped on purpose: a message would land in the middle of the line the user is
    // typing.
    if (!config) return names;
    for (const auto& [name, context] : config->contexts) names.push_back(name);
    return names;
  });
}

// The addresses that `select` picks from the context the options select;
// none if the file cannot be read or the context not resolved.
commandtree::Completion ContextCompletion(
    const runner::ConnectionOptions& options,
    std::function<std::vector<std::string>(const clientconfig::ResolvedContext&)> select) {
  return commandtree::Completion::Computed([&options, select = std::move(select)] {
    Expected<clientconfig::Config> config = runner::LoadClientConfig(options);
    if (!config) return std::vector<std::string>();
    Expected<std::vector<clientconfig::ResolvedContext>> contexts =
        clientconfig::ResolveContexts(&*config, {.contexts = options.contexts});
    // `select` takes a single context, so a selection of several offers nothing: --context alpha
    // completes alpha's endpoints, while --context alpha,beta gives none.
    if (!contexts || contexts->size() != 1) return std::vector<std::string>();
    return select(contexts->front());
  });
}

}  // namespace

void AddClientConfigCommand(commandtree::Command& root, const runner::ConnectionOptions& options) {
  root.AddCommand(
      "config", "Manage the client configuration", [&options](commandtree::Command& group) {
        group.SetManualDescription(
            "List and change the contexts of the client configuration file (--config,\n"
            "NIMBCONFIG or ~/.nimb/config). A change takes a lock beside the file, keeps\n"
            "the previous content as a .bak file and replaces the file at once.");

        // Shared because the options must outlive this builder function: the flag writes through
        // the raw pointer it is given, and the action's copy of the shared_ptr keeps the target
        // alive.
        auto contexts_options = std::make_shared<ConfigContextsOptions>();
        commandtree::Command& contexts = group.AddCommand("contexts", "List the client contexts");
        runner::AddOutputFlag(contexts, &contexts_options->output);
        contexts.SetAction([&options, contexts_options](const commandtree::CommandEnv& env) {
          return RunConfigContexts(env, options, *contexts_options);
        });

        commandtree::Command& use =
            group.AddCommand("use-context NAME", "Make a client context the current one");
        use.SetAction(
            [&options](const commandtree::CommandEnv& env) { return RunUseContext(env, options); },
            1);
        use.CompleteArgs(ContextNameCompletion(options));

        commandtree::Command& merge =
            group.AddCommand("merge FILE...", "Add the contexts of client configuration files");
        merge.SetManualDescription(
            "Add the contexts of client configuration files, such as the nimbconfig that\n"
            "gen config writes, to the client configuration; the current context of the\n"
            "last file becomes the current one. A name already taken by a different\n"
            "context gets a suffix (NAME-1, ...). Files whose credentials cannot work are\n"
            "refused whole. The client configuration is created when it does not exist.");
        merge.AddExample("Add a generated cluster's context:",
                         "nimbctl config merge alpha/nimbconfig");
        merge.SetAction(
            [&options](const commandtree::CommandEnv& env) { return RunMerge(env, options); }, -1);
        merge.CompleteArgs(commandtree::Completion::Files());

        commandtree::Command& remove =
            group.AddCommand("remove-context NAME", "Remove a client context");
        remove.SetAction(
            [&options](const commandtree::CommandEnv& env) {
              return RunRemoveContext(env, options);
            },
            1);
        remove.CompleteArgs(ContextNameCompletion(options));

        AddClientCertificateCommands(group, options);
      });
}

void AddClientConfigCompletion(commandtree::Command& root,
                               const runner::ConnectionOptions& options) {
  root.CompleteFlag("config", commandtree::Completion::Files());
  commandtree::Completion context_names = ContextNameCompletion(options);
  // Set on this copy alone. use-context and remove-context build their own completion and take one
  // name, so a comma list is not completed for them.
  context_names.after_commas = true;  // --context a,b selects both
  root.CompleteFlag("context", std::move(context_names));
  root.CompleteFlag("endpoints", ContextCompletion(options, [](const auto& context) {
                      return context.endpoints;
                    }));
  root.CompleteFlag("nodes",
                    ContextCompletion(options, [](const auto& context) { return context.nodes; }));
}

}  // namespace nimb::cli

/*
 * Builds the nimbctl command tree and runs it. The global flags are bound to one shared options
 * object, and the command families receive that object, a provider built from it, or neither.
 * Construction only wires things together: parsing fills the options during Execute, and the
 * commands' actions read them afterwards. Man page sections, examples and completions are attached
 * to the same root command.
 */
#include "src/cli/root.h"

#include "src/cli/command_families.h"
#include "src/client/factory_options.h"
#include "src/clientconfig/selection.h"

namespace nimb::cli {
namespace {

// What the program's pages say whatever the command: how a run ends, what
// it reads from the environment and which files it keeps.
void AddManSections(commandtree::Command& root) {
  // These sections are plain text that nothing ties to the code, so a change to an exit status, a
  // variable or a file path has to be repeated here.
  root.AddManSection(
      {"EXIT STATUS",
       {{"0", "The command succeeded, or the help that was asked for was printed."},
        {"1",
         "The command failed: a wrong command line, a client configuration that cannot be "
         "read, or a machine that failed or could not be reached. A command that talks to "
         "several machines fails when any of them does, after printing the rows of the others "
         "and one line per failed machine on standard error."},
        {"2",
         "A machine configuration is invalid (validate config, apply-config, gen config); "
         "its violations are listed on standard error."}}});
  // The NIMBCONFIG entry mirrors FindClientConfig, which tests the variable for both null and
  // empty before it turns to HOME.
  root.AddManSection(
      {"ENVIRONMENT",
       {{"NIMBCONFIG",
         "The client configuration file, when --config is not given. An empty value counts as "
         "unset."},
        {"NO_COLOR",
         "When set to anything but the empty text, nothing is coloured unless --color always "
         "asks for it."},
        {"NIMB_NO_EXPIRY_WARNING",
         "When set to anything but the empty text, no warning is shown on a terminal for a "
         "client certificate that ends within 30 days."},
        {"HOME", "Where the default client configuration file is looked for."}}});
  root.AddManSection(
      {"FILES",
       {{"~/.nimb/config",
         "The client configuration: its contexts, each with the machines' endpoints, target "
         "nodes and the credentials of mutual TLS. Read when neither --config nor NIMBCONFIG "
         "names another file."},
        {"~/.nimb/config.lock",
         "Held while a config command changes the file, so that two changes take turns."},
        {"~/.nimb/config.bak", "The content before the last change a config command made."}}});
}

// --context "," would otherwise select nothing and so quietly fall back to
// the current context.
std::string CheckContextList(const std::string& value) {
  // The result is the complaint to show; an empty text means the value is accepted.
  return clientconfig::ListsNoContext(value) ? "must name at least one context or pattern" : "";
}

}  // namespace

// Builds the whole tree before any argument is parsed. The order matters in one respect: the
// options object has to exist before flags, completions and the provider can refer to it.
RootCommand NewRootCommandWithBuildInfo(const common::v1alpha1::VersionInfo& build) {
  RootCommand root;
  // Both objects live on the heap, so returning RootCommand by value moves two pointers and leaves
  // the objects where they are. The field addresses bound to flags below, and references to the
  // options held by completions, stay valid for as long as the returned RootCommand keeps them.
  root.options = std::make_unique<runner::ConnectionOptions>();
  root.command = std::make_unique<commandtree::Command>("nimbctl", "Manage nimb machines");
  runner::ConnectionOptions& o = *root.options;
  commandtree::Command& cmd = *root.command;
  // Figures in this text, such as port 50000 and four requests at a time, are literals and do not
  // follow any constant.
  cmd.SetManualDescription(
      "nimbctl manages nimb machines from the command line: it inspects them (status,\n"
      "metrics, network, versions, k3s, logs), operates them (apply-config, reboot,\n"
      "shutdown, kubeconfig), and generates and validates their configurations\n"
      "offline.\n"
      "\n"
      "A new cluster starts with \"nimbctl gen config\", which writes a machine\n"
      "configuration (machine.yaml) and a client configuration (nimbconfig) holding\n"
      "the credentials that reach the machine. Its --endpoint is the address at which\n"
      "nimbctl reaches the machine; without it the context dials the machine's\n"
      "hostname on port 50000, a name that has to resolve. \"nimbctl config merge\n"
      "nimbconfig\" adds its context to ~/.nimb/config and makes it current;\n"
      "\"nimbctl status\" then shows every machine of the current context.\n"
      "\n"
      "Commands that talk to machines send one request to every target of the\n"
      "selected contexts (--context), four at a time, and print one row per machine\n"
      "that answered and one line per machine that failed on standard error.");
  AddManSections(cmd);
  // The three examples form one session: "-o alpha" puts nimbconfig into the directory from which
  // the merge in the second example reads it, and the third uses the context made current.
  cmd.AddExample("Generate a new cluster's configurations into the directory alpha:",
                 "nimbctl gen config --cluster alpha --name node-a --hostname node-a "
                 "--endpoint node-a.example.net:50000 -o alpha");
  cmd.AddExample("Add its client context to ~/.nimb/config and make it current:",
                 "nimbctl config merge alpha/nimbconfig");
  cmd.AddExample("Show the status of the context's machines:", "nimbctl status");
  cmd.AddFlag(&o.config_path,
              {.name = "config", .help = "client configuration path", .persistent = true});
  // The value is not split by the parser: "alpha,beta" stays one text, so CheckContextList judges
  // the list as a whole and can refuse one that names nothing, such as ",".
  cmd.AddFlag(&o.contexts, {.name = "context",
                            .help = "client context names or patterns, comma-separated",
                            .split_at_commas = false,
                            .persistent = true,
                            .check = CheckContextList});
  cmd.AddFlag(&o.endpoints,
              {.name = "endpoints", .shorthand = 'e', .help = "API endpoints", .persistent = true});
  cmd.AddFlag(&o.nodes,
              {.name = "nodes", .shorthand = 'n', .help = "target nodes", .persistent = true});
  // The default is the client library's own constant, so the two cannot drift apart.
  cmd.AddFlag(&o.timeout, {.name = "timeout",
                           .help = "per-request timeout",
                           .default_value = client::kDefaultRequestTimeout,
                           .persistent = true});
  // The flag is called insecure but sets the maintenance field; code that reads the options has to
  // look for that name.
  cmd.AddFlag(&o.maintenance, {.name = "insecure",
                               .help = "use maintenance TLS without CA authentication",
                               .persistent = true});
  cmd.AddFlag(&o.fingerprint, {.name = "cert-fingerprint",
                               .help = "maintenance server SPKI SHA-256 fingerprint",
                               .persistent = true});

  // Completes --config, --context, --endpoints and --nodes by name, so renaming one of these flags
  // above means renaming it there too.
  AddClientConfigCompletion(cmd, o);

  // No argument has been parsed yet, so the options still hold their initial values. Anything
  // built from them here must read them when a command runs, not now.
  runner::FleetProvider provider = runner::NewFleetProvider(o);
  // What a family is given shows what it depends on: validate gets neither options nor provider,
  // gen and config get the options without a provider, and reboot or status get just the provider.
  // Version, exporter and support also take the build information.
  AddVersionCommand(cmd, build, provider, o);
  AddGenCommand(cmd, o);
  AddValidateCommand(cmd);
  AddStatusCommand(cmd, provider);
  AddMetricsCommand(cmd, provider);
  AddDashboardCommand(cmd, provider);
  AddExporterCommand(cmd, build, o);
  AddNetworkCommand(cmd, provider);
  AddApplyConfigCommand(cmd, provider, o);
  AddGetConfigCommand(cmd, provider);
  AddDiffConfigCommand(cmd, provider);
  AddRebootCommand(cmd, provider);
  AddShutdownCommand(cmd, provider);
  AddK3sCommand(cmd, provider);
  AddKubeconfigCommand(cmd, provider);
  AddLogsCommand(cmd, provider);
  AddSupportCommand(cmd, build, provider, o);
  AddClientConfigCommand(cmd, o);
  return root;
}

// The streams come from the caller, so a run can be pointed at buffers instead of the terminal.
// The command's error is returned unchanged.
Error Execute(RootCommand& root, const std::vector<std::string>& args, std::istream& in,
              std::ostream& out, std::ostream& err) {
  return root.command->Execute(args, in, out, err);
}

}  // namespace nimb::cli

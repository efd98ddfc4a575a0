#include "src/output/results_output.h"

#include "src/base/rpc_status.h"
#include "src/output/cells.h"
#include "src/output/failures.h"

namespace nimb::output {

Expected<std::string> TargetJson(const std::string& context, const std::string& target,
                                 const Error& err, std::string_view kind,
                                 const google::protobuf::Message* shown) {
  if (err) {
    RpcStatus status = FailureStatus(err);
    JsonObject failure;
    failure.Add("code", JsonString(CodeName(status.code)))
        .Add("message", JsonString(PrintableCell(status.message)));
    return TargetValueJson(context, target, "error", failure.Text());
  }
  if (shown == nullptr) return TargetValueJson(context, target, kind, "{}");
  Expected<std::string> value = MessageJson(*shown);
  if (!value) return value;
  return TargetValueJson(context, target, kind, *value);
}

std::string TargetValueJson(const std::string& context, const std::string& target,
                            std::string_view kind, std::string_view value_json) {
  JsonObject element;
  if (!context.empty()) element.Add("context", JsonString(context));
  return element.Add("target", JsonString(target)).Add(kind, value_json).Text();
}

}  // namespace nimb::output

// The page's side of the bridge: window.tolvarBindings.cmd.<Service>.<Method>
// and window.tolvarRuntime, installed before any page script runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::bridge {

enum class Carrier {
  kWebKit,     // window.webkit.messageHandlers.tolvar; replies via window.__tolvarReceive
  kWebSocket,  // the dev shell's socket at /__tolvar/ws?token=<the page's token>
};

// The script that installs both objects, with one function per bound name.
std::string BridgeScript(const std::vector<std::string>& bound_names, Carrier carrier);

// The script the window runs to hand a batch of envelopes (the JSON array
// text that Bridge::Drain gives) to the page.
std::string DeliveryScript(std::string_view batch);
// The same script into `out`, whose old text goes.
void DeliveryScript(std::string_view batch, std::string& out);

class Bridge;
// The script for everything queued on `bridge`, drained straight into
// `out` (whose old text goes); empty when nothing is queued.
void DrainDeliveryScript(Bridge& bridge, std::string& out);

}  // namespace tolvar::bridge

// The Access tab's pairing with the owner's main device.
#include "win7-client/identity/pairing.hpp"
#include "win7-client/window/background_windows.hpp"
#include "win7-client/window/commands.hpp"
#include "win7-client/window/commands_windows.hpp"
#include "win7-client/window/controls_windows.hpp"
#include "win7-client/window/process_windows.hpp"
#include "win7-client/window/render_windows.hpp"

namespace velkoran::win {
namespace {

using C = layout::Control;

void connectOwner() {
  Process& p = process();
  if (p.accountBusy) return;
  startEventTask("pair-connected", p.client->session().deviceId,
                 [&p, link = text(control(C::kPairingLink))](UiEvent&) {
                   return identity::ConnectOwner(*p.client, link);
                 });
}

}  // namespace

bool accessCommand(int id) {
  if (id != layout::spec(C::kConnect).id) return false;
  connectOwner();
  return true;
}

bool accessEvent(const UiEvent& event) {
  if (event.kind != "pair-connected") return false;
  if (event.err) {
    setStatus(event.err->text);
  } else {
    set(control(C::kPairingLink), "");
    setStatus(view::message::kOwnerConnected);
  }
  return true;
}

}  // namespace velkoran::win

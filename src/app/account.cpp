// The account as the backend keeps it: subscription, referral, devices,
// trial and promo codes, and the bot links for buying and changing the
// server.

#include "app/app.h"
#include "settings/settings.h"

namespace app {
namespace {

constexpr const char* kShareText = "Попробуй TAVRO VPN — быстро и незаметно";

}  // namespace

// Each successful fetch also goes through noteExpiry, which drives the expiry notices and the
// tray's days-left label.
base::Result<data::SubscriptionView> App::GetSubscription() {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto reply = api_.Subscription({}, *auth);
  if (!reply) {
    logf("GetSubscription(): %v", reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  data::SubscriptionView view = data::SubscriptionViewFrom(*reply);
  noteExpiry(*reply, view);
  return view;
}

base::Result<std::string> App::GetReferralLink() {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto reply = api_.Subscription({}, *auth);
  if (!reply) return base::Fail(data::HumanError(reply.error()));
  // A missing or empty referral code is taken to mean Telegram is not linked yet, since the bonus
  // is credited through the bot.
  if (!reply->ReferralCode || reply->ReferralCode->empty()) {
    return base::Fail("Сначала привяжите Telegram — бонус начисляется через бота");
  }
  // A code "abc" becomes the bot start parameter "ref_abc".
  return botLink("ref_" + *reply->ReferralCode);
}

void App::OpenTelegramShare(const std::string& link) {
  // Both the link and the text are query-encoded, so an '&' or a space in either cannot split the
  // share URL's parameters.
  openURL(settings::ShareBaseURL() + "share/url?url=" + api::queryEncode(link) +
          "&text=" + api::queryEncode(kShareText));
}

base::Result<std::vector<api::DeviceItem>> App::GetDevices() {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  auto reply = api_.Devices({}, *auth);
  if (!reply) return base::Fail(data::HumanError(reply.error()));
  return std::move(reply->Devices);
}

// Device failures are shown on the page, not logged.
base::Result<> App::RevokeDevice(std::int64_t id) {
  // The null log name means failures come back as user-facing text without being logged.
  return withSession(nullptr, [&](const std::string& auth) { return api_.RevokeDevice({}, auth, {id}); });
}

base::Result<> App::RevokeOtherDevices() {
  return withSession(nullptr, [&](const std::string& auth) { return api_.RevokeOtherDevices({}, auth); });
}

base::Result<> App::RequestTrial() {
  return withSession("RequestTrial", [&](const std::string& auth) { return api_.RequestTrial({}, auth); });
}

base::Result<std::string> App::ApplyPromo(const std::string& code) {
  const auto auth = session();
  if (!auth) return base::Fail(kNoSession);
  const auto reply = api_.ApplyPromo({}, *auth, {code});
  if (!reply) {
    logf("ApplyPromo(%s): %v", code, reply.error());
    return base::Fail(data::HumanError(reply.error()));
  }
  // The local log gets an entry only on success. The backend's message is stripped of emoji, and
  // an empty result falls back to a fixed confirmation.
  eventLog_.Add("promo_redeemed", "Промокод " + code + " активирован");
  const std::string message = data::StripEmoji(reply->Message);
  return message.empty() ? "Промокод активирован" : message;
}

void App::OpenBotForChangeServer() {
  eventLog_.Add("server_change_requested", "Открыт бот для смены сервера");
  openURL(botLink("change_server"));
}

void App::OpenBotForBuyOrExtend() {
  const auto auth = session();
  // Without a session this becomes the sign-in-by-code flow, which also stamps linkRequestedAt_.
  if (!auth) {
    OpenBotForCode();
    return;
  }
  // An account without Telegram gets a one-time token, so that the bot joins
  // the Telegram account to this one.
  if (const auto subscription = api_.Subscription({}, *auth); subscription && !subscription->IsTelegramLinked) {
    const auto link = api_.CreateLinkToken({}, *auth);
    if (link) {
      openURL(botLink("merge_" + link->Token));
      return;
    }
    logf("OpenBotForBuyOrExtend: CreateLinkToken: %v", link.error());
  }
  openURL(botLink("buy"));
}

}  // namespace app

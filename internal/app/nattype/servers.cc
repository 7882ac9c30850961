#include "internal/app/nattype/nattype.h"
#include "shared/stun/servers.h"

namespace pellora::nattype {

// Public servers on the standard port; the fourth listens on 443 for networks that let little
// but web traffic out.
const std::vector<std::string>& DefaultServers() {
  static const std::vector<std::string> kServers = {
      "stun.miwifi.com:3478",
      "stun.qq.com:3478",
      "stun.chat.bilibili.com:3478",
      "stun.nextcloud.com:443",
      "stun.hitv.com:3478",
      "stun.syncthing.net:3478",
      "stun.cloudflare.com:3478",
      "stun.stunprotocol.org:3478",
      "stun.voip.blackberry.com:3478",
      "stun.sipgate.net:3478",
      "stun.antisip.com:3478",
      "stun.ekiga.net:3478",
      "stun.ideasip.com:3478",
      "stun.schlund.de:3478",
      "stun.voiparound.com:3478",
      "stun.voipbuster.com:3478",
      "stun.voipstunt.com:3478",
      "stun.voxgratia.org:3478",
      "stun.1und1.de:3478",
      "stun.gmx.net:3478",
      "stun.gmx.de:3478",
      "stun.web.de:3478",
      "stun.t-online.de:3478",
      "stun.easybell.de:3478",
      "stun.counterpath.com:3478",
      "stun.counterpath.net:3478",
      "stun.freeswitch.org:3478",
      "stun.zoiper.com:3478",
      "stun.3cx.com:3478",
      "stun.sipnet.net:3478",
      "stun.sipnet.ru:3478",
      "stun.ooma.com:3478",
      "stun.callwithus.com:3478",
      "stun.internetcalls.com:3478",
      "stun.voip.aebc.com:3478",
      "stun.twt.it:3478",
      "stun.ipfire.org:3478",
      "stun.siptraffic.com:3478",
      "stun.mit.de:3478",
      "stun.uls.co.za:3478",
      "stun.halonet.pl:3478",
      "stun.linphone.org:3478",
      "stun.fitauto.ru:3478",
      "stun.sonetel.com:3478",
      "stun.myvoipapp.com:3478",
      "stun.bethesda.net:3478",
      "stun.voipgate.com:3478",
      "stun.radiojar.com:3478",
      "stun.romancecompass.com:3478",
      "stun.technosens.fr:3478",
      "stun.annatel.net:3478",
      "stun.ukh.de:3478",
      "stun.siplogin.de:3478",
      "stun.finsterwalder.com:3478",
      "stun.nottingham.ac.uk:3478",
      "stun.kanojo.de:3478",
      "stun.f.haeder.net:3478",
      "stun.allflac.com:3478",
      "stun.thinkrosystem.com:3478",
      "stun.zepter.ru:3478",
      "stun.pure-ip.com:3478",
      "stun.files.fm:3478",
      "stun.peethultra.be:3478",
      "stun.bitburger.de:3478",
      "stun.kaseya.com:3478",
      "stun.meetwife.com:3478",
      "stun.ringostat.com:3478",
      "stun.voztele.com:3478",
      "stun.skydrone.aero:3478",
      "stun.sip.us:3478",
      "stun.lovense.com:3478",
      "stun.axialys.net:3478",
      "stun.dcalling.de:3478",
      "stun.framasoft.org:3478",
      "stun.yesdates.com:3478",
      "stun.tel.lu:3478",
      "stun.3deluxe.de:3478",
      "stun.telnyx.com:3478",
  };
  return kServers;
}

std::vector<std::string> Servers() {
  auto named = vendral::stun::EnvServers();
  return named.empty() ? DefaultServers() : named;
}

}  // namespace pellora::nattype

// The Spry user agent and the platform facts it carries.
#include "spry_user_agent.h"

#include <string.h>

#include "chipinfo.h"
#include "dal.h"
#include "loc_log.h"
#include "loc_platform.h"
#include "ravel_pcid.h"
#include "spry_config.h"

namespace ravel_spry {

const char *const kSpryProductTag = "HX300";
const char *const kSpryImageVersions = "APPSFW.1.0";

std::string SpryPlatform::release(const std::string &def) { load(); return pick(mRelease, def); }
std::string SpryPlatform::field2(const std::string &def) { load(); return pick(mField2, def); }
std::string SpryPlatform::field3(const std::string &def) { load(); return pick(mField3, def); }
std::string SpryPlatform::field4(const std::string &def) { load(); return pick(mField4, def); }
std::string SpryPlatform::board(const std::string &def) { load(); return pick(mBoard, def); }
std::string SpryPlatform::field6(const std::string &def) { load(); return pick(mField6, def); }
std::string SpryPlatform::field7(const std::string &def) { load(); return pick(mField7, def); }
std::string SpryPlatform::field8(const std::string &def) { load(); return pick(mField8, def); }
uint64_t SpryPlatform::getTimeOfDay() { return loc_os_get_time_of_day(); }

void SpryPlatform::load() {
  if (mLoaded) return;
  DalDeviceHandle *h = nullptr;
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &h) != 0 || !h) {
    LOC_LOGE("chip information device not attached");
    return;
  }
  uint32_t version = 0;
  if (ChipInfo_GetChipVersion(h, &version) == 0) {
    mRelease = std::to_string(version);
    LOC_LOGD("spry platform release [%s]", mRelease.c_str());
  }
  char id[16] = {};
  if (ChipInfo_GetChipIdString(h, id, sizeof id) == 0) {
    mBoard.assign(id, strnlen(id, sizeof id));
    LOC_LOGD("spry platform board [%s]", mBoard.c_str());
  }
  if (DalDev_Detach(h) != 0) LOC_LOGE("detach failed");
  mLoaded = 1;
}

SpryUserAgent::SpryUserAgent(SpryConfig *config, SpryNvItems *nv) : mConfig(config), mNv(nv) {
  const uint64_t now = mPlatform.getTimeOfDay() / 1000;
  const uint64_t stored = mNv->modemBootTime();
  if (now >= stored) {
    mConfig->setModemBootTime(stored);
  } else {
    mConfig->setModemBootTime(now);
    mNv->setModemBootTime(now);
  }
}

std::string SpryUserAgent::escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '/': out += "%2F"; break;
    case '+': out += "%2B"; break;
    case '|': out += "%7C"; break;
    case '%': out += "%25"; break;
    default: out += c;
    }
  }
  return out;
}

std::string SpryUserAgent::getImageVersions() const {
  LOC_LOGD("SOC_VERSIONS:%s", kSpryImageVersions);
  return kSpryImageVersions;
}

void SpryUserAgent::saveImageVersions(const std::string &text) {
  LOC_LOGD("saving image versions %s", text.c_str());
  mNv->setImageVersions(text);
}

void SpryUserAgent::build(std::string &text, std::string &imageVersions) {
  const bool test = mConfig->testMode();
  const std::string dash = "-";
  const std::string manufacturer = test ? mConfig->uaManufacturer() : mPlatform.field2(dash);
  const std::string model = test ? mConfig->uaModel() : mPlatform.field3(dash);
  const std::string carrier = test ? mConfig->uaCarrier() : mPlatform.field4(dash);
  const std::string brand = test ? mConfig->uaBrand() : mPlatform.field6(dash);
  const uint64_t pcid = ravel_pcid::getPcid();
  const uint64_t tod = mPlatform.getTimeOfDay() / 1000;
  const uint64_t boot = mConfig->modemBootTime();
  const std::string versions = getImageVersions();
  imageVersions = (versions == dash || versions == mNv->imageVersions()) ? dash : versions;
  text = std::string(kSpryProductTag) + "/7705/" + escape(mPlatform.release(dash)) + "/" + escape(manufacturer) +
         "/" + escape(model) + "/" + escape(mPlatform.board(dash)) + "/" + escape(carrier) + "/KXX3" + "/l" +
         std::to_string(pcid) + "/" + mPlatform.field7(dash) + "/-/" + mPlatform.field8(dash) + "/" +
         escape(brand) + "/" + std::to_string(tod) + "/" + std::to_string(tod >= boot ? tod - boot : 0) + "/" +
         imageVersions;
  for (char &c : text)
    if (c == ' ') c = '#';
  LOC_LOGD("user agent string:%s", text.c_str());
}

}  // namespace ravel_spry

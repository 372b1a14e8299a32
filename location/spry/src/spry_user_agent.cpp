// The Spry user agent and the platform facts it carries.
#include "spry_user_agent.h"

#include <stdio.h>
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

SpryField SpryPlatform::release(const char *def) { load(); return pick(mRelease, def); }
SpryField SpryPlatform::field2(const char *def) { load(); return pick(mField2, def); }
SpryField SpryPlatform::field3(const char *def) { load(); return pick(mField3, def); }
SpryField SpryPlatform::field4(const char *def) { load(); return pick(mField4, def); }
SpryField SpryPlatform::board(const char *def) { load(); return pick(mBoard, def); }
SpryField SpryPlatform::field6(const char *def) { load(); return pick(mField6, def); }
SpryField SpryPlatform::field7(const char *def) { load(); return pick(mField7, def); }
SpryField SpryPlatform::field8(const char *def) { load(); return pick(mField8, def); }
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
    char text[12];
    snprintf(text, sizeof text, "%u", (unsigned)version);
    mRelease = text;
    LOC_LOGD("spry platform release [%s]", mRelease.c_str());
  }
  char id[16] = {};
  if (ChipInfo_GetChipIdString(h, id, sizeof id) == 0) {
    mBoard.assign(id, strnlen(id, sizeof id), true);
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

SpryEscaped SpryUserAgent::escape(const SpryField &text) {
  SpryEscaped out;  // three bytes a character: it always fits
  for (size_t i = 0; i < text.size(); i++) {
    switch (text[i]) {
    case '/': out.append("%2F"); break;
    case '+': out.append("%2B"); break;
    case '|': out.append("%7C"); break;
    case '%': out.append("%25"); break;
    default: out.append(text[i]);
    }
  }
  return out;
}

const char *SpryUserAgent::getImageVersions() const {
  LOC_LOGD("SOC_VERSIONS:%s", kSpryImageVersions);
  return kSpryImageVersions;
}

void SpryUserAgent::saveImageVersions(const char *text) {
  LOC_LOGD("saving image versions %s", text);
  mNv->setImageVersions(text);
}

void SpryUserAgent::build(SpryAgentText &text, SpryField &imageVersions) {
  const bool test = mConfig->testMode();
  const char *const dash = "-";
  const SpryField manufacturer = test ? mConfig->uaManufacturer() : mPlatform.field2(dash);
  const SpryField model = test ? mConfig->uaModel() : mPlatform.field3(dash);
  const SpryField carrier = test ? mConfig->uaCarrier() : mPlatform.field4(dash);
  const SpryField brand = test ? mConfig->uaBrand() : mPlatform.field6(dash);
  const uint64_t pcid = ravel_pcid::getPcid();
  const uint64_t tod = mPlatform.getTimeOfDay() / 1000;
  const uint64_t boot = mConfig->modemBootTime();
  const SpryField versions(getImageVersions());
  imageVersions = (versions == dash || versions == mNv->imageVersions()) ? SpryField(dash) : versions;
  char numbers[3][24];
  snprintf(numbers[0], sizeof numbers[0], "%llu", (unsigned long long)pcid);
  snprintf(numbers[1], sizeof numbers[1], "%llu", (unsigned long long)tod);
  snprintf(numbers[2], sizeof numbers[2], "%llu", (unsigned long long)(tod >= boot ? tod - boot : 0));
  // The bound holds every field at its longest, so no append can fail.
  text.clear();
  text.append(kSpryProductTag);
  text.append("/7705/");
  text.append(escape(mPlatform.release(dash)));
  for (const SpryField *f : {&manufacturer, &model}) {
    text.append('/');
    text.append(escape(*f));
  }
  text.append('/');
  text.append(escape(mPlatform.board(dash)));
  text.append('/');
  text.append(escape(carrier));
  text.append("/KXX3/l");
  text.append(numbers[0]);
  text.append('/');
  text.append(mPlatform.field7(dash));
  text.append("/-/");
  text.append(mPlatform.field8(dash));
  text.append('/');
  text.append(escape(brand));
  for (const char *n : {numbers[1], numbers[2]}) {
    text.append('/');
    text.append(n);
  }
  text.append('/');
  text.append(imageVersions);
  for (size_t i = 0; i < text.size(); i++)
    if (text[i] == ' ') text.set(i, '#');
  LOC_LOGD("user agent string:%s", text.c_str());
}

}  // namespace ravel_spry

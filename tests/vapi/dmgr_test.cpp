/*
 * Drives the device manager through its whole cycle: devices enter a fixed table, channels and
 * conferences are added to them, and each is looked up by position and by id. The fixture opens
 * the manager before each test and closes it afterwards, so every test starts with its own empty
 * table. Tests fill in a DmgrDevice and add it, but from then on work with the stored copy that
 * DMGR_GetDevice returns. The last two tests only read built-in defaults and the codec rules.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "VAPI/dmgr/dmgr.h"
#include "VAPI/utils/ut.h"

namespace {

// Owns the channel pointer arrays of the records it builds and frees them in TearDown, so a test
// can remove a device and add the same record again.
class Dmgr : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs on a manager that
  // did not start.
  void SetUp() override { ASSERT_EQ(DMGR_Init(), 0); }
  void TearDown() override {
    for (auto* c : channels_) UT_Free(c);
    DMGR_Close();
  }
  // A device record as the API layer builds one: `channels` MSP channels.
  DmgrDevice device(uint32_t id, uint16_t channels = 8) {
    DmgrDevice d{};
    d.uiDevId = id;
    d.usMaxChannels = channels;
    d.papstChannels = static_cast<VcoreChannel**>(UT_Calloc(channels, sizeof(VcoreChannel*)));
    channels_.push_back(d.papstChannels);
    d.stSupvChnl.uiConnId = id;
    d.stSupvChnl.usMspChnl = kMspSupervisorChannel;
    return d;
  }
  std::vector<VcoreChannel**> channels_;
};

TEST_F(Dmgr, DeviceTableHoldsTwentyDistinctDevices) {
  for (uint32_t id = 0; id < 20; ++id) {
    DmgrDevice d = device(100 + id);
    ASSERT_EQ(DMGR_AddDevice(&d), 0) << id;
  }
  DmgrDevice extra = device(200);
  EXPECT_EQ(DMGR_AddDevice(&extra), VAPI_ERR_NOMEM);
  DmgrDevice dup = device(105);
  // The table is already full, yet the answer is the duplicate error and not the lack of room: the
  // id is compared before a free slot is looked for.
  EXPECT_EQ(DMGR_AddDevice(&dup), VAPI_ERR_DEVICE_EXISTS);
  EXPECT_EQ(DMGR_GetDevice(200), nullptr);
  // Slots are given out in the order of adding: id 100 sits in slot 0 and id 119 in slot 19.
  for (uint32_t id = 0; id < 20; ++id) ASSERT_EQ(DMGR_GetDevice(100 + id)->uiSlot, id);
}

TEST_F(Dmgr, RemovedDeviceFreesItsSlotAndNextDeviceWalksSlots) {
  DmgrDevice d0 = device(0), d7 = device(7);
  ASSERT_EQ(DMGR_AddDevice(&d0), 0);
  ASSERT_EQ(DMGR_AddDevice(&d7), 0);
  EXPECT_EQ(DMGR_RemoveDevice(0), 0);
  EXPECT_NE(DMGR_RemoveDevice(0), 0);
  EXPECT_EQ(DMGR_GetDevice(0), nullptr);
  // All ones starts the walk at the beginning. Slot 0 was just freed, so the walk passes over it
  // and stores 1, the slot of device 7, in index.
  uint32_t index = 0xFFFFFFFF;
  DmgrDevice* first = DMGR_GetNextDevice(&index);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->uiDevId, 7u);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(DMGR_GetNextDevice(&index), first);  // the same index gives the same record
  // The walk looks from the given index onwards, including that slot, so a caller must add one to
  // get past a record. From 2 on no slot is used.
  index = 2;
  EXPECT_EQ(DMGR_GetNextDevice(&index), nullptr);
  ASSERT_EQ(DMGR_AddDevice(&d0), 0);
  EXPECT_EQ(DMGR_GetDevice(0)->uiSlot, 0u);  // slot 0 again
  // The stored copy's supervisor channel points at the stored copy.
  EXPECT_EQ(DMGR_GetChnl(0, kMspSupervisorChannel), &DMGR_GetDevice(0)->stSupvChnl);
  // The record built by the fixture leaves pstDev null, so copying it is not enough: adding a
  // device must set this link to the stored record.
  EXPECT_EQ(DMGR_GetDevice(0)->stSupvChnl.pstDev, DMGR_GetDevice(0));
}

TEST_F(Dmgr, ChannelsByNumberAndByConnectionId) {
  DmgrDevice d = device(0, 8);
  ASSERT_EQ(DMGR_AddDevice(&d), 0);
  DmgrDevice* dev = DMGR_GetDevice(0);
  EXPECT_EQ(DMGR_GetChnl(0, 3), nullptr);
  EXPECT_EQ(DMGR_GetChnl(5, kMspSupervisorChannel), nullptr);  // no such device
  EXPECT_EQ(DMGR_AddChnl(dev, 8, 1), nullptr);                 // beyond the channel count
  VcoreChannel* c = DMGR_AddChnl(dev, 3, 42);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->uiConnId, 42u);
  EXPECT_EQ(DMGR_GetChnl(0, 3), c);
  EXPECT_EQ(DMGR_GetConnection(42), c);
  EXPECT_EQ(DMGR_AddChnl(dev, 3, 43), nullptr);  // slot taken
  // A refused add must leave no trace: id 43 is not findable after the slot clash, and slot 4
  // stays empty after the id clash below.
  EXPECT_EQ(DMGR_GetConnection(43), nullptr);
  EXPECT_EQ(DMGR_AddChnl(dev, 4, 42), nullptr);  // connection id taken
  EXPECT_EQ(DMGR_GetChnl(0, 4), nullptr);
  EXPECT_EQ(DMGR_MoveChnl(dev, 5, 5), 0);        // same number, even when empty
  EXPECT_EQ(DMGR_MoveChnl(dev, 5, 6), -1);       // empty source
  // Fills channel 6 so that the next move has a used target. The one after it fails for another
  // reason: 9 is beyond the device's eight channels, 0 to 7.
  ASSERT_NE(DMGR_AddChnl(dev, 6, 44), nullptr);
  EXPECT_EQ(DMGR_MoveChnl(dev, 3, 6), -1);       // used target
  EXPECT_EQ(DMGR_MoveChnl(dev, 3, 9), -1);
  EXPECT_EQ(DMGR_MoveChnl(dev, 3, 7), 0);
  EXPECT_EQ(DMGR_GetChnl(0, 3), nullptr);
  EXPECT_EQ(DMGR_GetChnl(0, 7), c);
  // The move changes only the channel number; the record keeps its address and connection id, so
  // pointers held by callers stay good.
  EXPECT_EQ(DMGR_GetConnection(42), c);
  DMGR_RemoveChnl(dev, 7);
  DMGR_RemoveChnl(dev, 6);
  DMGR_RemoveChnl(dev, 6);  // empty: nothing
  EXPECT_EQ(DMGR_GetConnection(42), nullptr);
  EXPECT_EQ(DMGR_GetChnl(0, 7), nullptr);
}

TEST_F(Dmgr, ConferencesBySlotAndById) {
  DmgrDevice d = device(0);
  ASSERT_EQ(DMGR_AddDevice(&d), 0);
  DmgrDevice* dev = DMGR_GetDevice(0);
  // Conference slots run from 0 to 63, so 64 is the first one refused and 63, used next, is the
  // last valid one.
  EXPECT_EQ(DMGR_AddConf(dev, 64, 1), nullptr);
  VcoreConference* c = DMGR_AddConf(dev, 63, 500);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->uiConfId, 500u);
  EXPECT_EQ(DMGR_GetConference(500), c);
  EXPECT_EQ(DMGR_GetConf(0, 63), c);
  EXPECT_EQ(DMGR_GetConf(0, 64), nullptr);
  EXPECT_EQ(DMGR_AddConf(dev, 63, 501), nullptr);
  // Slot 1 is free, but id 500 is in use: ids must be unique across slots. Neither refused add
  // leaves a slot filled or an id findable.
  EXPECT_EQ(DMGR_AddConf(dev, 1, 500), nullptr);
  EXPECT_EQ(DMGR_GetConf(0, 1), nullptr);
  EXPECT_EQ(DMGR_GetConference(501), nullptr);
  DMGR_RemoveConf(dev, 63);
  EXPECT_EQ(DMGR_GetConference(500), nullptr);
  EXPECT_EQ(DMGR_GetConf(0, 63), nullptr);
}

TEST_F(Dmgr, DefaultsByConnectionTypeModelAndCountry) {
  EXPECT_EQ(DMGR_GetDefaultBlock(3), nullptr);
  EXPECT_EQ(DMGR_GetVoiceDefaults(3), nullptr);
  EXPECT_EQ(DMGR_GetToneDefaults(2), nullptr);
  EXPECT_NE(DMGR_GetToneDefaults(1), nullptr);
  EXPECT_EQ(DMGR_GetConfig()->uiRespTimeout, 30u);
  // The block comes back as an untyped pointer, so the cast must match the connection type that
  // was asked for; a mismatch would compile and read the wrong fields.
  auto* voip = static_cast<VapiVoipParams*>(DMGR_GetDefaultBlock(kConnTypeVoip));
  auto* foip = static_cast<VapiFoipParams*>(DMGR_GetDefaultBlock(kConnTypeFoip));
  ASSERT_NE(voip, nullptr);
  ASSERT_NE(foip, nullptr);
  EXPECT_EQ(voip->stVopena.uRtpHeaderV, 2u);
  EXPECT_EQ(voip->stVopena.uSSRC, 0x12345678u);
  // Together with the line above this shows that the two connection types have separate defaults
  // and do not share one header block.
  EXPECT_EQ(foip->stVopena.uSSRC, 0u);
  EXPECT_EQ(voip->pstVceParams.f[1], 1);
  EXPECT_EQ(foip->pstVceParams.f[1], 0);
  EXPECT_EQ(foip->pstVceParams.f[9], 0);
  EXPECT_EQ(voip->pstJbopt.f[3], 10000);
  EXPECT_EQ(voip->stIpHdr.ucTtl, 128);
  EXPECT_EQ(voip->usAutoT38EventMask, 3);
  const struct {
    unsigned codec;
    uint8_t pt;
  } pts[] = {{0, 0}, {1, 19}, {3, 0xFF}, {5, 96}, {22, 13}, {25, 100}, {27, 3}, {31, 0xFF}};
  for (const auto& p : pts) EXPECT_EQ(voip->astPayloadTypes[p.codec].ucPayloadType, p.pt) << p.codec;
  const VapiConfConfig* conf = DMGR_GetConfigTable();
  EXPECT_EQ(vapi_part_option_word(conf->stPartOptions), 0);  // no 0x80D1 at participant creation
  // Read as a signed 16-bit word: the bits 0xFE48 are 65096 unsigned and -440 signed, so the cast
  // is needed for the comparison.
  EXPECT_EQ(static_cast<int16_t>(conf->stConfDefault.R[1]), -440);
  EXPECT_EQ(DMGR_GetVoiceDefaults(1)->stMemAreas.ucCount, 4);
  EXPECT_EQ(DMGR_GetVoiceDefaults(2)->stMemAreas.auiSize[1], 0x2000u);
}

TEST_F(Dmgr, CodecsAndPacketIntervalsPerModel) {
  struct Case {
    uint8_t model, codec;
    uint32_t ms;
    bool supported, interval_ok;
  } cases[] = {
      {0, 3, 20, false, false},   // model 0 refuses codec 3
      {1, 3, 20, true, true},
      {0, 18, 80, true, true},    // 80 ms only for codec 18 on model 0
      {1, 18, 80, true, false},
      {0, 0, 80, true, false},
      {0, 0, 20, true, true},
      {0, 0, 19, true, false},
      {0, 4, 30, true, true},     // codec 4: exactly 30 or 60
      {0, 4, 60, true, true},
      {0, 4, 45, true, false},
      {0, 1, 20, true, false},    // no ranges: no interval is accepted
      {1, 22, 20, false, false},
      {2, 27, 20, false, false},
      {1, 27, 20, true, false},
      {0, 32, 20, false, false},
  };
  for (const auto& c : cases) {
    // The casts to int matter: a uint8_t would be printed as a character and not as a number.
    SCOPED_TRACE(testing::Message() << "model " << int(c.model) << " codec " << int(c.codec) << " " << c.ms);
    EXPECT_EQ(DMGR_IsCodecSupported(c.model, c.codec), c.supported);
    // The two answers are separate: a supported codec can still refuse an interval, as codec 0
    // does with 19 ms, so a caller has to ask both.
    EXPECT_EQ(DMGR_IsPacketIntervalValid(c.model, c.codec, c.ms), c.interval_ok);
  }
  // Sweeps the whole codec range, so an 80 ms range given by mistake to another codec on model 0
  // is caught even if the table above has no row for it.
  for (uint8_t codec = 0; codec < kVapiCodecs; ++codec)
    EXPECT_EQ(DMGR_IsPacketIntervalValid(0, codec, 80), codec == 18) << int(codec);
}

}  // namespace

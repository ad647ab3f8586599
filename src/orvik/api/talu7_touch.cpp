/*
 * Configures and reads the hand's touch sensors, which come in a Pressure and a Matrix variant
 * with separate register blocks. Operations common to both look up the slave's vendor in the
 * device context and pick the register or delegate to the Matrix function. Most single-register
 * operations go through checked_write or checked_read, which run check_request before using the
 * link. The context also caches the data mode, the Matrix enable mask and the Matrix point counts;
 * successful reads and writes refresh them, and get_all_touch_data relies on them to decide what
 * to read. That function joins the modules into one record and fills in zeros for a module whose
 * read fails.
 */
#include "orvik/api/talu7_touch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "orvik/text_forms.hpp"
#include "proto/orvik/reg_addr.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/string_utils.hpp"

namespace talu7 {

// Start address of each Pressure module's data, indexed by module id: palm first, then tip and pad
// of thumb, index, middle, ring and pinky. The length table below must keep the same order.
const std::array<uint16_t, kTouchModuleCount> kPressureArrayAddresses = {
    reg_number(RegAddrTalu7::TouchPalmArray),      reg_number(RegAddrTalu7::TouchThumbTipArray),
    reg_number(RegAddrTalu7::TouchThumbPadArray),  reg_number(RegAddrTalu7::TouchIndexTipArray),
    reg_number(RegAddrTalu7::TouchIndexPadArray),  reg_number(RegAddrTalu7::TouchMiddleTipArray),
    reg_number(RegAddrTalu7::TouchMiddlePadArray), reg_number(RegAddrTalu7::TouchRingTipArray),
    reg_number(RegAddrTalu7::TouchRingPadArray),   reg_number(RegAddrTalu7::TouchPinkyTipArray),
    reg_number(RegAddrTalu7::TouchPinkyPadArray)};
// Registers to read per module, by the same index: module 2, the thumb pad, has 57. The lengths
// also set the size of the zero blocks that replace missing module data, so the record keeps its
// shape.
const std::array<uint16_t, kTouchModuleCount> kPressureArrayLengths = {36, 31, 57, 21, 52, 21,
                                                                       52, 21, 52, 21, 52};

namespace {

// Pressure registers: holding, except the summary and the module arrays (input).
constexpr uint16_t kTouchEnableBase = reg_number(RegAddrTalu7::TouchEnableBase);
// Writing 1 here zeroes the modules together; the base below is the first of the per-module
// registers, addressed by adding the module id.
constexpr uint16_t kTouchClearAll = reg_number(RegAddrTalu7::TouchClearAll);
constexpr uint16_t kTouchClearBase = reg_number(RegAddrTalu7::TouchClearBase);
constexpr uint16_t kTouchDataType = reg_number(RegAddrTalu7::TouchDataType);
constexpr uint16_t kTouchModuleValueType = reg_number(RegAddrTalu7::TouchModuleValueType);
constexpr uint16_t kPressureTouchForceTareAll = reg_number(RegAddrTalu7::PressureTouchForceTareAll);
constexpr uint16_t kPressureTouchForceTareBase =
    reg_number(RegAddrTalu7::PressureTouchForceTareBase);
constexpr uint16_t kTouchSummaryBase = reg_number(RegAddrTalu7::TouchSummaryBase);

// Matrix registers (holding), outside the hand's register map.
constexpr uint16_t kMatrixSerialBase = 5003;
// Registers per serial number. Eleven modules take 5003 to 5178, right up to the restart register
// at 5179.
constexpr uint16_t kMatrixSerialRegisters = 16;
// In this block a register for all modules is followed by eleven for the single ones: 5179
// restarts all, 5180 to 5190 restart modules 0 to 10.
constexpr uint16_t kMatrixRestartAll = 5179;
constexpr uint16_t kMatrixRestartBase = 5180;
constexpr uint16_t kMatrixPointCountBase = 5191;
constexpr uint16_t kMatrixOutputModeAll = 5202;
constexpr uint16_t kMatrixOutputModeBase = 5203;
constexpr uint16_t kMatrixTareAll = 5214;
constexpr uint16_t kMatrixTareBase = 5215;
constexpr uint16_t kMatrixTareStatusAll = 5226;
constexpr uint16_t kMatrixTareStatusBase = 5227;
// Start of the measured points. Modules follow each other at a fixed distance of kMatrixSlotSize
// registers, however many points they have.
constexpr uint16_t kMatrixDataBase = 5240;
constexpr uint16_t kMatrixEnableBase = 5900;

// Read-all fallbacks when the Matrix mask or point counts cannot be read.
constexpr uint16_t kFallbackEnabledMask = 0x7FF;
constexpr uint16_t kFallbackPointCount = 60;
// Pause after a failed module read, so a struggling link gets a breather.
constexpr std::chrono::milliseconds kFailedReadPause{10};

// Marks an operation on the whole hand. Module ids are passed on as int, so -1 cannot collide with
// a real id, which is unsigned.
constexpr int kNoModule = -1;
// What an operation needs of the slave: its entry (routing, caches), its entry
// and the Pressure vendor, or nothing (the matrix block: any slave id goes to
// the link as it is).
enum class Needs { Entry, Pressure, LinkOnly };

// The status and mode decoders look at this byte alone, so 0x0102 is decoded as 2.
uint8_t low_byte(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// Does no range check: callers may compute an address first, because check_request refuses a bad
// module id before the address is used. Base 5180 with module 3 gives 5183.
uint16_t module_register(uint16_t base, uint8_t module_id) {
    return static_cast<uint16_t>(base + module_id);
}

uint16_t matrix_data_address(uint8_t module_id) {
    return static_cast<uint16_t>(kMatrixDataBase + kMatrixSlotSize * module_id);
}

// Any vendor value other than Matrix, an unknown one included, makes the shared operations use the
// Pressure registers.
bool is_matrix(const DeviceContext& ctx, uint8_t slave_id) {
    return ctx.slave_touch_vendor(slave_id) == static_cast<uint8_t>(TouchVendor::Matrix);
}

// The checks every operation starts with, in their fixed order.
Result<void> check_request(const DeviceContext& ctx, uint8_t slave_id, int module_id,
                           Needs needs = Needs::Entry) {
    // The module id comes first, so a request with both a bad module and a bad slave id reports
    // the module.
    if (module_id != kNoModule && module_id >= kTouchModuleCount) {
        return fail(fmt::format("module_id must be 0..10, got {}", module_id));
    }
    // The module check above still applies; the slave id and the vendor are not looked at from
    // here on.
    if (needs == Needs::LinkOnly) return ok();
    if (auto valid = DeviceContext::check_slave_id(slave_id); !valid) return valid;
    // The vendor is looked up only after the slave id has been found valid.
    if (needs == Needs::Pressure &&
        ctx.slave_touch_vendor(slave_id) != static_cast<uint8_t>(TouchVendor::Pressure)) {
        return fail("Operation requires Pressure Touch device");
    }
    return ok();
}

// Refuses the Invalid enumerator. The callers hand the result to checked_write, which reports it
// after the slave and vendor checks.
Result<void> check_force_tare_command(PressureTouchForceTareCommand command) {
    if (command == PressureTouchForceTareCommand::Invalid) {
        return fail(fmt::format("Invalid Pressure Touch force tare command: {}",
                                static_cast<unsigned>(command)));
    }
    return ok();
}

// Values other than 1 and 2 count as not tared, so an unexpected 7 reads like 0.
MatrixTouchTareStatus tare_status_from(uint16_t value) {
    switch (low_byte(value)) {
        case 2:
            return MatrixTouchTareStatus::BusyOrFailed;
        case 1:
            return MatrixTouchTareStatus::Tared;
        default:
            return MatrixTouchTareStatus::NotTared;
    }
}

// Keeps a cached Matrix mask in step with a change to one module. If no mask is cached it stays
// absent, since one bit says nothing about the other ten modules; the full mask is then read when
// it is needed.
void update_mask_bit(DeviceContext& ctx, uint8_t slave_id, uint8_t module_id, bool enabled) {
    if (!is_matrix(ctx, slave_id)) return;
    auto mask = ctx.slave_matrix_enabled_mask(slave_id);
    if (!mask) return;
    // Disabling module 3 in mask 0x7FF clears bit 0x008 and leaves 0x7F7.
    const auto bit = static_cast<uint16_t>(1u << module_id);
    ctx.set_slave_matrix_enabled_mask(slave_id,
                                      static_cast<uint16_t>(enabled ? *mask | bit : *mask & ~bit));
}

// Falls back to the array mode for a value other than 1, so an unexpected reply does not become an
// error.
TouchDataMode data_mode_from(uint16_t value) {
    return low_byte(value) == 1 ? TouchDataMode::ForceSummary : TouchDataMode::TactileArray;
}

// An unknown value is taken as ADC output, like 0.
TouchModuleValueType value_type_from(uint16_t value) {
    switch (low_byte(value)) {
        case 2:
            return TouchModuleValueType::Force;
        case 1:
            return TouchModuleValueType::RawValue;
        default:
            return TouchModuleValueType::AdcValue;
    }
}

MatrixTouchOutputMode output_mode_from(uint16_t value) {
    return low_byte(value) == 1 ? MatrixTouchOutputMode::Force : MatrixTouchOutputMode::AdcValue;
}

// The checks, then one single-register write (two attempts). A failed
// `value_check` is reported after the vendor requirement, as the order of
// checks asks.
asio::awaitable<Result<void>> checked_write(DeviceContext& ctx, uint8_t slave_id, int module_id,
                                            uint16_t address, uint16_t value,
                                            Needs needs = Needs::Entry,
                                            Result<void> value_check = ok()) {
    if (auto c = check_request(ctx, slave_id, module_id, needs); !c) co_return c;
    // The caller has already evaluated this check, but it is reported only now. A Matrix slave
    // given an invalid tare command therefore gets the vendor error.
    if (!value_check) co_return value_check;
    co_return co_await ctx.write_single_register(slave_id, address, value);
}

// The checks, then one holding register (two attempts) turned into the
// result by `decode`.
template <class Decode>
asio::awaitable<Result<std::invoke_result_t<Decode, uint16_t>>> checked_read(
    DeviceContext& ctx, uint8_t slave_id, int module_id, uint16_t address, Decode decode,
    Needs needs = Needs::Entry) {
    // The result type follows from what decode returns, so the error is wrapped anew instead of
    // returning the check's own result.
    if (auto c = check_request(ctx, slave_id, module_id, needs); !c) co_return fail(c.error());
    auto value = co_await ctx.read_holding_register(slave_id, address);
    if (!value) co_return fail(std::move(value).error());
    co_return decode(*value);
}

// Identity decoder, for registers whose value is returned unchanged.
uint16_t raw_value(uint16_t value) {
    return value;
}

// The cached Matrix point counts, else the device's (cached when all 11 came).
// The reply is not trusted to hold 11 values.
asio::awaitable<Result<std::vector<uint16_t>>> matrix_point_counts(DeviceContext& ctx,
                                                                   uint8_t slave_id) {
    if (auto cached = ctx.slave_matrix_point_counts(slave_id)) {
        co_return std::vector<uint16_t>(cached->begin(), cached->end());
    }
    auto counts =
        co_await ctx.read_holding_registers(slave_id, kMatrixPointCountBase, kTouchModuleCount);
    // Only a complete reply is cached, so a short one cannot stand in for later reads. It is still
    // returned as it came, as is an error, and the callers must check the size before indexing.
    if (counts && counts->size() == kTouchModuleCount) {
        std::array<uint16_t, kTouchModuleCount> all{};
        std::copy(counts->begin(), counts->end(), all.begin());
        ctx.set_slave_matrix_point_counts(slave_id, all);
    }
    co_return counts;
}

// A point count the device reports is trusted only up to the module's slot:
// a larger count would read into the next module's registers.
Result<void> check_point_count(uint8_t module_id, uint32_t count) {
    // A count equal to the slot size still fits, since the module's last point is then the slot's
    // last register.
    if (count > kMatrixSlotSize) {
        return fail(fmt::format("point count {} of module {} exceeds its {}-register slot", count,
                                module_id, kMatrixSlotSize));
    }
    return ok();
}

}  // namespace

// --- all modules -------------------------------------------------------------------------

TouchResult<void> set_all_touch_modules_enabled(DeviceContext& ctx, uint8_t slave_id,
                                                uint16_t bits) {
    if (auto c = check_request(ctx, slave_id, kNoModule); !c) co_return c;
    const bool matrix = is_matrix(ctx, slave_id);
    std::vector<uint16_t> values(kTouchModuleCount);
    // One register per module, from the bit of the same number: 0x005 writes 1, 0, 1 and then
    // eight zeros. Bits above 10 reach no register.
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) values[m] = (bits >> m) & 1u;
    auto r = co_await ctx.write_multiple_registers(
        slave_id, matrix ? kMatrixEnableBase : kTouchEnableBase, std::move(values));
    // The cache follows only a write that succeeded; after a failure it keeps what it held before.
    if (r && matrix) ctx.set_slave_matrix_enabled_mask(slave_id, bits);
    co_return r;
}

TouchResult<uint16_t> get_all_touch_modules_enabled(DeviceContext& ctx, uint8_t slave_id) {
    if (auto c = check_request(ctx, slave_id, kNoModule); !c) co_return fail(c.error());
    const bool matrix = is_matrix(ctx, slave_id);
    auto values = co_await ctx.read_holding_registers(
        slave_id, matrix ? kMatrixEnableBase : kTouchEnableBase, kTouchModuleCount);
    if (!values) co_return fail(std::move(values).error());
    T7_DEBUG(kTouchTarget, "get_all_touch_modules_enabled values: {}", *values);
    uint16_t mask = 0;
    // A reply shorter than eleven values is accepted, and the modules it lacks count as disabled.
    const size_t n = std::min<size_t>(kTouchModuleCount, values->size());
    for (size_t m = 0; m < n; ++m) {
        // Any nonzero register means enabled: 1, 0, 1 followed by zeros gives mask 0x005.
        if ((*values)[m] != 0) mask = static_cast<uint16_t>(mask | 1u << m);
    }
    // Saves read_all_matrix from asking for the mask again on its next call.
    if (matrix) ctx.set_slave_matrix_enabled_mask(slave_id, mask);
    co_return mask;
}

// Sends a tare command to Matrix modules and the clear command to the others. The slave id is
// checked on the second path only, because the Matrix operations need just the link.
TouchResult<void> calibrate_touch_zero(DeviceContext& ctx, uint8_t slave_id) {
    if (is_matrix(ctx, slave_id)) {
        co_return co_await set_matrix_touch_tare(ctx, slave_id, MatrixTouchTareCommand::Tare);
    }
    co_return co_await checked_write(ctx, slave_id, kNoModule, kTouchClearAll, 1);
}

// Writes the same register as calibrate_touch_zero does for Pressure hands, but returns an error
// for another vendor instead of switching to its registers.
TouchResult<void> calibrate_pressure_touch_zero(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await checked_write(ctx, slave_id, kNoModule, kTouchClearAll, 1, Needs::Pressure);
}

// The command is cast and checked before the call; an Invalid one is refused inside checked_write,
// so its value is never sent.
TouchResult<void> set_pressure_touch_force_tare(DeviceContext& ctx, uint8_t slave_id,
                                                PressureTouchForceTareCommand command) {
    co_return co_await checked_write(ctx, slave_id, kNoModule, kPressureTouchForceTareAll,
                                     static_cast<uint16_t>(command), Needs::Pressure,
                                     check_force_tare_command(command));
}

TouchResult<void> set_touch_data_type(DeviceContext& ctx, uint8_t slave_id,
                                      TouchDataMode data_type) {
    auto r = co_await checked_write(ctx, slave_id, kNoModule, kTouchDataType,
                                    static_cast<uint16_t>(data_type));
    // Remembered so that get_all_touch_data can choose between arrays and summary without a
    // register read.
    if (r) ctx.set_slave_touch_data_mode(slave_id, static_cast<uint8_t>(data_type));
    co_return r;
}

// Reads the mode from the device even when it is cached, and refreshes the cache on success.
TouchResult<TouchDataMode> get_touch_data_type(DeviceContext& ctx, uint8_t slave_id) {
    auto mode = co_await checked_read(ctx, slave_id, kNoModule, kTouchDataType, data_mode_from);
    if (mode) ctx.set_slave_touch_data_mode(slave_id, static_cast<uint8_t>(*mode));
    co_return mode;
}

// The register depends on the vendor: Matrix hands take the value through their output mode, the
// others through the module value type.
TouchResult<void> set_touch_module_value_type(DeviceContext& ctx, uint8_t slave_id,
                                              TouchModuleValueType data_type) {
    if (is_matrix(ctx, slave_id)) {
        // Matrix modules know only ADC and force output; a raw value request means ADC.
        co_return co_await set_matrix_touch_output_mode(ctx, slave_id,
                                                        data_type == TouchModuleValueType::Force
                                                            ? MatrixTouchOutputMode::Force
                                                            : MatrixTouchOutputMode::AdcValue);
    }
    co_return co_await checked_write(ctx, slave_id, kNoModule, kTouchModuleValueType,
                                     static_cast<uint16_t>(data_type));
}

// On a Matrix hand the answer is either Force or AdcValue. A RawValue set there was written as
// ADC, so it reads back as AdcValue.
TouchResult<TouchModuleValueType> get_touch_module_value_type(DeviceContext& ctx,
                                                              uint8_t slave_id) {
    if (is_matrix(ctx, slave_id)) {
        auto force = co_await get_matrix_touch_output_mode(ctx, slave_id);
        if (!force) co_return fail(std::move(force).error());
        co_return *force ? TouchModuleValueType::Force : TouchModuleValueType::AdcValue;
    }
    co_return co_await checked_read(ctx, slave_id, kNoModule, kTouchModuleValueType,
                                    value_type_from);
}

// Uses no per-slave entry, so every slave id goes to the link as it is.
TouchResult<std::vector<uint16_t>> get_touch_summary(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await ctx.read_input_registers(slave_id, kTouchSummaryBase, kTouchSummaryCount);
}

// Goes to the link without looking at the vendor, so the caller has to know that the slave carries
// Matrix modules.
TouchResult<void> set_matrix_touch_output_mode(DeviceContext& ctx, uint8_t slave_id,
                                               MatrixTouchOutputMode mode) {
    co_return co_await checked_write(ctx, slave_id, kNoModule, kMatrixOutputModeAll,
                                     static_cast<uint16_t>(mode), Needs::LinkOnly);
}

// Reduces the mode to a bool, true for force output; the single-module getter returns the enum
// instead.
TouchResult<bool> get_matrix_touch_output_mode(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await checked_read(
        ctx, slave_id, kNoModule, kMatrixOutputModeAll,
        [](uint16_t v) { return output_mode_from(v) == MatrixTouchOutputMode::Force; },
        Needs::LinkOnly);
}

// Also the Matrix branch of calibrate_touch_zero, which passes the Tare command.
TouchResult<void> set_matrix_touch_tare(DeviceContext& ctx, uint8_t slave_id,
                                        MatrixTouchTareCommand command) {
    co_return co_await checked_write(ctx, slave_id, kNoModule, kMatrixTareAll,
                                     static_cast<uint16_t>(command), Needs::LinkOnly);
}

// Reads the one status register of the whole set; the function after it returns a status per
// module.
TouchResult<MatrixTouchTareStatus> get_matrix_touch_tare_status(DeviceContext& ctx,
                                                                uint8_t slave_id) {
    co_return co_await checked_read(ctx, slave_id, kNoModule, kMatrixTareStatusAll,
                                    tare_status_from, Needs::LinkOnly);
}

TouchResult<std::vector<MatrixTouchTareStatus>> get_all_matrix_touch_module_tare_statuses(
    DeviceContext& ctx, uint8_t slave_id) {
    auto values =
        co_await ctx.read_holding_registers(slave_id, kMatrixTareStatusBase, kTouchModuleCount);
    if (!values) co_return fail(std::move(values).error());
    std::vector<MatrixTouchTareStatus> statuses;
    // The result is as long as the reply, with the module id as index. A short reply gives fewer
    // than eleven statuses, so check the size before indexing.
    statuses.reserve(values->size());
    for (uint16_t v : *values) statuses.push_back(tare_status_from(v));
    co_return statuses;
}

TouchResult<void> restart_matrix_touch_modules(DeviceContext& ctx, uint8_t slave_id) {
    co_return co_await checked_write(ctx, slave_id, kNoModule, kMatrixRestartAll, 1,
                                     Needs::LinkOnly);
}

// Asks the device on every call and leaves the cached point counts alone, unlike
// matrix_point_counts. The length of the reply is not checked here.
TouchResult<std::vector<uint16_t>> get_all_matrix_touch_module_point_counts(DeviceContext& ctx,
                                                                            uint8_t slave_id) {
    co_return co_await ctx.read_holding_registers(slave_id, kMatrixPointCountBase,
                                                  kTouchModuleCount);
}

// Makes one request per module, in order. The first failure ends the call with that error, and the
// serial numbers read before it are dropped.
TouchResult<std::vector<std::string>> get_all_matrix_touch_module_serial_numbers(DeviceContext& ctx,
                                                                                 uint8_t slave_id) {
    std::vector<std::string> serials;
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) {
        auto serial = co_await get_matrix_touch_module_serial_number(ctx, slave_id, m);
        if (!serial) co_return fail(std::move(serial).error());
        serials.push_back(std::move(*serial));
    }
    co_return serials;
}

// --- one module --------------------------------------------------------------------------

TouchResult<void> set_touch_module_enabled(DeviceContext& ctx, uint8_t slave_id, uint8_t module_id,
                                           bool enabled) {
    // The two vendors differ in the base address only; module m sits at base + m in both blocks.
    const uint16_t base = is_matrix(ctx, slave_id) ? kMatrixEnableBase : kTouchEnableBase;
    auto r = co_await checked_write(ctx, slave_id, module_id, module_register(base, module_id),
                                    enabled ? 1 : 0);
    // Updates the cached mask after a successful write, so that read_all_matrix skips or includes
    // the module from its next call on.
    if (r) update_mask_bit(ctx, slave_id, module_id, enabled);
    co_return r;
}

TouchResult<bool> get_touch_module_enabled(DeviceContext& ctx, uint8_t slave_id,
                                           uint8_t module_id) {
    const uint16_t base = is_matrix(ctx, slave_id) ? kMatrixEnableBase : kTouchEnableBase;
    auto enabled = co_await checked_read(ctx, slave_id, module_id, module_register(base, module_id),
                                         [](uint16_t v) { return v != 0; });
    // A read also corrects the cached mask, should the device have changed since the mask was
    // stored.
    if (enabled) update_mask_bit(ctx, slave_id, module_id, *enabled);
    co_return enabled;
}

// Module version of calibrate_touch_zero with the same split: a tare for Matrix, a clear for the
// others.
TouchResult<void> calibrate_touch_zero_single(DeviceContext& ctx, uint8_t slave_id,
                                              uint8_t module_id) {
    if (is_matrix(ctx, slave_id)) {
        co_return co_await set_matrix_touch_module_tare(ctx, slave_id, module_id,
                                                        MatrixTouchTareCommand::Tare);
    }
    co_return co_await checked_write(ctx, slave_id, module_id,
                                     module_register(kTouchClearBase, module_id), 1);
}

// Shares its register with calibrate_touch_zero_single but insists on the Pressure vendor.
TouchResult<void> calibrate_pressure_touch_module_zero(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t module_id) {
    co_return co_await checked_write(
        ctx, slave_id, module_id, module_register(kTouchClearBase, module_id), 1, Needs::Pressure);
}

TouchResult<void> set_pressure_touch_module_force_tare(DeviceContext& ctx, uint8_t slave_id,
                                                       uint8_t module_id,
                                                       PressureTouchForceTareCommand command) {
    // Checks run in the order module id, slave id, vendor, command, and the first failure is the
    // one reported.
    co_return co_await checked_write(
        ctx, slave_id, module_id, module_register(kPressureTouchForceTareBase, module_id),
        static_cast<uint16_t>(command), Needs::Pressure, check_force_tare_command(command));
}

TouchResult<std::vector<uint16_t>> get_touch_module_data(DeviceContext& ctx, uint8_t slave_id,
                                                         uint8_t module_id) {
    // Has to come before the tables and the counts are indexed: a module id of 11 would lie past
    // their last entry.
    if (auto c = check_request(ctx, slave_id, module_id); !c) co_return fail(c.error());
    if (!is_matrix(ctx, slave_id)) {
        co_return co_await ctx.read_input_registers(slave_id, kPressureArrayAddresses[module_id],
                                                    kPressureArrayLengths[module_id]);
    }
    auto counts = co_await matrix_point_counts(ctx, slave_id);
    if (!counts) co_return fail(std::move(counts).error());
    // A reply shorter than the module list is passed through by matrix_point_counts, so the index
    // is checked here. With 5 values, modules 0 to 4 can still be read and module 5 gets this
    // error.
    if (counts->size() <= module_id) {
        co_return fail(
            fmt::format("Matrix point count reply too short for module {}: got {} values",
                        module_id, counts->size()));
    }
    const uint16_t count = (*counts)[module_id];
    // Refuses a count beyond the slot before it becomes a read length.
    if (auto c = check_point_count(module_id, count); !c) co_return fail(c.error());
    if (count == 0) co_return std::vector<uint16_t>{};  // Modbus has no zero-count read
    co_return co_await ctx.read_holding_registers_without_retry(
        slave_id, matrix_data_address(module_id), count);
}

TouchResult<std::string> get_matrix_touch_module_serial_number(DeviceContext& ctx, uint8_t slave_id,
                                                               uint8_t module_id) {
    if (auto c = check_request(ctx, slave_id, module_id, Needs::LinkOnly); !c)
        co_return fail(c.error());
    // Serial numbers lie 16 registers apart: module 2 starts at 5003 + 32 = 5035 and ends at 5050.
    auto values = co_await ctx.read_holding_registers(
        slave_id, static_cast<uint16_t>(kMatrixSerialBase + kMatrixSerialRegisters * module_id),
        kMatrixSerialRegisters);
    if (!values) co_return fail(std::move(values).error());
    co_return registers_to_string(*values);
}

TouchResult<void> restart_matrix_touch_module(DeviceContext& ctx, uint8_t slave_id,
                                              uint8_t module_id) {
    co_return co_await checked_write(ctx, slave_id, module_id,
                                     module_register(kMatrixRestartBase, module_id), 1,
                                     Needs::LinkOnly);
}

// Returns the count as the device reports it, without the cache and without the slot check that
// data reads apply.
TouchResult<uint16_t> get_matrix_touch_module_point_count(DeviceContext& ctx, uint8_t slave_id,
                                                          uint8_t module_id) {
    co_return co_await checked_read(ctx, slave_id, module_id,
                                    module_register(kMatrixPointCountBase, module_id), raw_value,
                                    Needs::LinkOnly);
}

TouchResult<void> set_matrix_touch_module_output_mode(DeviceContext& ctx, uint8_t slave_id,
                                                      uint8_t module_id,
                                                      MatrixTouchOutputMode mode) {
    co_return co_await checked_write(ctx, slave_id, module_id,
                                     module_register(kMatrixOutputModeBase, module_id),
                                     static_cast<uint16_t>(mode), Needs::LinkOnly);
}

// Decodes like the getter for the whole set, so a value other than 1 is reported as ADC output.
TouchResult<MatrixTouchOutputMode> get_matrix_touch_module_output_mode(DeviceContext& ctx,
                                                                       uint8_t slave_id,
                                                                       uint8_t module_id) {
    co_return co_await checked_read(ctx, slave_id, module_id,
                                    module_register(kMatrixOutputModeBase, module_id),
                                    output_mode_from, Needs::LinkOnly);
}

// Matrix branch of calibrate_touch_zero_single; it tares one module and leaves the others as they
// are.
TouchResult<void> set_matrix_touch_module_tare(DeviceContext& ctx, uint8_t slave_id,
                                               uint8_t module_id, MatrixTouchTareCommand command) {
    co_return co_await checked_write(ctx, slave_id, module_id,
                                     module_register(kMatrixTareBase, module_id),
                                     static_cast<uint16_t>(command), Needs::LinkOnly);
}

TouchResult<MatrixTouchTareStatus> get_matrix_touch_module_tare_status(DeviceContext& ctx,
                                                                       uint8_t slave_id,
                                                                       uint8_t module_id) {
    co_return co_await checked_read(ctx, slave_id, module_id,
                                    module_register(kMatrixTareStatusBase, module_id),
                                    tare_status_from, Needs::LinkOnly);
}

// --- read-all ----------------------------------------------------------------------------

namespace {

std::vector<uint16_t> zeros(size_t n) {
    return std::vector<uint16_t>(n, 0);
}

// How read_all_matrix reads a module: not at all (disabled: zeros, one per
// point), alone, in one read with the module after it, or as the second
// module of such a read.
enum class MatrixRead : uint8_t { Skip, Alone, MergedWithNext, WithPrevious };

using MatrixCounts = std::array<uint16_t, kTouchModuleCount>;

// Modules pair up as 0-1, 2-3, .., 8-9 (module 10 has no partner): a pair
// whose points both lie within their slots is read at once.
std::array<MatrixRead, kTouchModuleCount> plan_matrix_reads(uint16_t mask,
                                                            const MatrixCounts& counts) {
    const auto enabled = [mask](uint8_t m) { return (mask >> m & 1u) != 0; };
    // A pair is merged only if both modules are enabled, have points and stay within their slots.
    // An empty or oversized module is left to read_matrix_span, which treats it alone.
    const auto mergeable = [&](uint8_t m) {
        return enabled(m) && counts[m] > 0 && check_point_count(m, counts[m]).ok();
    };
    std::array<MatrixRead, kTouchModuleCount> plan{};
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) {
        // Start from single reads; the loop below then upgrades the pairs that qualify.
        plan[m] = enabled(m) ? MatrixRead::Alone : MatrixRead::Skip;
    }
    // The bound keeps a + 1 inside the array, so a runs over 0, 2, 4, 6 and 8. If module 1 is
    // disabled, module 0 stays alone and module 1 is skipped, while 2 and 3 can still share a
    // read.
    for (uint8_t a = 0; a + 1 < kTouchModuleCount; a += 2) {
        if (mergeable(a) && mergeable(a + 1)) {
            plan[a] = MatrixRead::MergedWithNext;
            plan[a + 1] = MatrixRead::WithPrevious;
        }
    }
    return plan;
}

// Zeros stand in for a module; never longer than its slot.
std::vector<uint16_t> matrix_blank(const MatrixCounts& counts, uint8_t m) {
    // The count may come straight from the device and exceed the slot, hence the cap.
    return zeros(std::min<uint16_t>(counts[m], kMatrixSlotSize));
}

// One read of the plan, from module `first`'s data: its points alone, or
// (merged) its whole slot and the next module's points, split between the
// two. A failed read warns, pauses and blanks the modules it covers; a merged
// reply too short to split blanks them without a pause; a lone module takes
// the reply as it comes.
asio::awaitable<void> read_matrix_span(DeviceContext& ctx, uint8_t slave_id,
                                       const MatrixCounts& counts, uint8_t first, bool merged,
                                       Talu7TouchData& data) {
    // Meaningful in a merged read only; for module 10 it would be 11, outside the arrays, so each
    // use depends on merged.
    const uint8_t second = first + 1;
    const auto blank_span = [&] {
        data.modules[first] = matrix_blank(counts, first);
        if (merged) data.modules[second] = matrix_blank(counts, second);
    };
    // The plan merges only modules whose counts passed the slot check, so just the single read has
    // to check here. A refused count blanks the module without a pause, since the link was not
    // used.
    if (!merged) {
        if (auto c = check_point_count(first, counts[first]); !c) {
            T7_WARN(kTouchTarget, "Failed to read Matrix touch data for module {}: {}", first,
                    c.error().message());
            blank_span();
            co_return;
        }
        // Leaves the module with the empty vector that read_all_matrix created for it.
        if (counts[first] == 0) co_return;  // Modbus has no zero-count read
    }
    // A merged read starts at the first slot and must cross all of it to reach the second module.
    // With 31 and 57 points it asks for one slot plus 57 registers, including the unused rest of
    // the first slot.
    const auto length =
        static_cast<uint16_t>(merged ? kMatrixSlotSize + counts[second] : counts[first]);
    auto values = co_await ctx.read_holding_registers_without_retry(
        slave_id, matrix_data_address(first), length);
    if (!values) {
        if (merged) {
            T7_WARN(kTouchTarget, "Failed to read Matrix touch merged data for pair {}-{}: {}",
                    first, second, values.error().message());
        } else {
            T7_WARN(kTouchTarget, "Failed to read Matrix touch data for module {}: {}", first,
                    values.error().message());
        }
        co_await sleep_for(kFailedReadPause);
        blank_span();
        co_return;
    }
    if (!merged) {
        data.modules[first] = std::move(*values);
        co_return;
    }
    // The split below takes iterators up to length, so a shorter reply would send them past its
    // end.
    if (values->size() < length) {
        T7_WARN(kTouchTarget, "Matrix touch merged read got incomplete frame for pair {}-{}", first,
                second);
        blank_span();
        co_return;
    }
    // The first module's points start at offset 0 and the second's at the slot size; registers
    // between the first module's last point and that offset are dropped.
    data.modules[first].assign(values->begin(), values->begin() + counts[first]);
    data.modules[second].assign(values->begin() + kMatrixSlotSize, values->begin() + length);
}

// Never returns an error: a missing mask, missing counts and failed module reads each get a
// substitute, so the caller receives a full record. The order matters, since the plan needs both
// the mask and the counts.
asio::awaitable<Talu7TouchData> read_all_matrix(DeviceContext& ctx, uint8_t slave_id) {
    uint16_t mask = kFallbackEnabledMask;
    if (auto cached = ctx.slave_matrix_enabled_mask(slave_id)) {
        // When nothing is cached, the getter reads the mask and caches it itself. The fallback
        // mask is not stored, so the next call tries the device again.
        mask = *cached;
    } else if (auto read = co_await get_all_touch_modules_enabled(ctx, slave_id)) {
        mask = *read;
    } else {
        T7_WARN(kTouchTarget,
                "Failed to read Matrix touch enabled mask: {}. Fallback to all enabled.",
                read.error().message());
    }

    MatrixCounts counts;
    // Filled before the read, so an error or a short reply leaves usable counts behind.
    counts.fill(kFallbackPointCount);
    if (auto read = co_await matrix_point_counts(ctx, slave_id); !read) {
        T7_WARN(kTouchTarget,
                "Failed to read Matrix touch module point counts: {}. Fallback to 60.",
                read.error().message());
    } else {
        if (read->size() < kTouchModuleCount) {
            T7_WARN(kTouchTarget,
                    "Failed to read Matrix touch module point counts: {}. Fallback to 60.",
                    fmt::format("expected {} values, got {}", kTouchModuleCount, read->size()));
        }
        // Copies what came, at most eleven values. A reply of 9 sets modules 0 to 8, and modules 9
        // and 10 keep 60.
        std::copy_n(read->begin(), std::min<size_t>(read->size(), kTouchModuleCount),
                    counts.begin());
    }

    const auto plan = plan_matrix_reads(mask, counts);
    Talu7TouchData data;
    // The Matrix path reads no summary, so the record carries zeros in its place.
    data.summary = zeros(kTouchSummaryCount);
    // Sized in advance because read_matrix_span writes by module index, and a merged read fills
    // two entries.
    data.modules.resize(kTouchModuleCount);
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) {
        // No co_await inside a conditional expression: GCC 12 miscompiles it.
        if (plan[m] == MatrixRead::Skip) {
            data.modules[m] = matrix_blank(counts, m);
        } else if (plan[m] != MatrixRead::WithPrevious) {
            // A module marked WithPrevious gets no read of its own: the call for the module before
            // it has already filled its entry.
            const bool merged = plan[m] == MatrixRead::MergedWithNext;
            co_await read_matrix_span(ctx, slave_id, counts, m, merged, data);
        }
    }
    co_return data;
}

// Reads the Pressure arrays module by module. Both outcomes append exactly one entry, so the
// position in the list remains the module id even after failures.
asio::awaitable<Talu7TouchData> read_all_tactile(DeviceContext& ctx, uint8_t slave_id) {
    Talu7TouchData data;
    data.summary = zeros(kTouchSummaryCount);
    for (uint8_t m = 0; m < kTouchModuleCount; ++m) {
        auto values = co_await get_touch_module_data(ctx, slave_id, m);
        if (values) {
            data.modules.push_back(std::move(*values));
            continue;
        }
        T7_WARN(kTouchTarget,
                "Failed to read touch module data for module {} ({}): {}. Disguised as zero "
                "pressure data.",
                m, touch_module_name(m), values.error().message());
        co_await sleep_for(kFailedReadPause);
        // The block has the length a successful read would ask for, so a failed module does not
        // change the layout.
        data.modules.push_back(zeros(kPressureArrayLengths[m]));
    }
    co_return data;
}

}  // namespace

// Chooses among three sources: the Matrix modules, the Pressure arrays, or the Pressure summary.
// The first two replace failed module reads with zeros, while a failed summary read is returned as
// an error.
TouchResult<Talu7TouchData> get_all_touch_data(DeviceContext& ctx, uint8_t slave_id) {
    if (auto c = check_request(ctx, slave_id, kNoModule); !c) co_return fail(c.error());
    if (is_matrix(ctx, slave_id)) co_return co_await read_all_matrix(ctx, slave_id);

    uint8_t mode = ctx.slave_touch_data_mode(slave_id);
    if (mode != 0 && mode != 1) {
        // Not read yet: ask the hand; when it cannot say, serve the summary this time.
        auto read = co_await get_touch_data_type(ctx, slave_id);
        // The assumed 1 stays local and is not cached, so the next call asks the hand again.
        mode = read ? static_cast<uint8_t>(*read) : 1;
    }
    if (mode == static_cast<uint8_t>(TouchDataMode::TactileArray)) {
        co_return co_await read_all_tactile(ctx, slave_id);
    }
    auto summary = co_await get_touch_summary(ctx, slave_id);
    if (!summary) co_return fail(std::move(summary).error());
    Talu7TouchData data;
    data.summary = std::move(*summary);
    // In summary mode no arrays are read; zero blocks of the usual lengths keep the record in the
    // same shape as in array mode.
    for (uint16_t length : kPressureArrayLengths) data.modules.push_back(zeros(length));
    co_return data;
}

}  // namespace talu7

/*
 * Binds the motion side of DeviceContext to Python: timed and speed-based moves, teach and replay,
 * reserved admittance entries, and collision protection. For a move, a builder checks its lists
 * where it can and packs the arguments into a Starter; detach runs that starter at the call, while
 * wait puts it into an awaitable that starts the move when awaited. Teach and replay instead hold
 * the context lock for the whole run. Collision settings work on the locked context, and the
 * collision queries read snapshot handles kept beside it. trajectory_methods appends all the
 * entries to the caller's list.
 */
#include "python/api/trajectory.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvik/api/talu7_teach.hpp"
#include "orvik/api/talu7_trajectory.hpp"
#include "orvik/shared_state.hpp"
#include "python/api/method_shapes.hpp"
#include "python/context_lock.hpp"
#include "python/data_classes_py.hpp"
#include "python/py_device.hpp"
#include "python/signed_doc.hpp"

namespace talu7::py {

namespace {

// ---------------------------------------------------------------------------
// Trajectory moves. Every move method builds a starter for its move; the
// detached form runs it at once and returns None (the move logs its own
// error when it ends), the waiting form runs it from its awaitable's body and
// yields when the move ends. Neither takes the context lock: the move does,
// once per tick. Finger and thumb lists are checked at the call.

constexpr float kDefaultKp = 1.0f;
// MoveForms::build appends the two defaults as kp, then kd. Both are floats, so swapping them
// would still compile and would give every default move the wrong gains.
constexpr float kDefaultKd = 0.1f;

// There are two layers of failure. The outer Result is a refusal at the call, before any awaitable
// exists; the inner one is the outcome of the work itself, seen only by whoever awaits it.
template <class T>
using Checked = Result<asio::awaitable<Result<T>>>;

// Starts the move, followed as asked; a refusal comes back before anything runs.
using Starter = std::function<Result<MoveHandle>(MoveStart)>;

// Both a refusal by the builder, such as a wrong list length, and a refusal by the spawn function
// come back from the call itself. Once the move has started, its handle is dropped here, so the
// caller has nothing left to follow it with.
Result<void> detach(Result<Starter> starter) {
    if (!starter) return fail(std::move(starter).error());
    auto handle = (*starter)(MoveStart::Detached);
    if (!handle) return fail(std::move(handle).error());
    return ok();
}

// Takes the starter by value so that the coroutine frame owns it. An asio awaitable does not run
// until it is awaited, so creating this one moves nothing, and an awaitable that Python never
// awaits never starts its move.
asio::awaitable<Result<void>> start_and_wait(Starter starter) {
    auto handle = starter(MoveStart::Awaited);
    // Unlike in detach, a refusal by the spawn function surfaces here through the awaitable,
    // because the starter first runs inside it.
    if (!handle) co_return fail(std::move(handle).error());
    // A caller that cancelled its awaitable as the move ended never sees the
    // result: the move's error is then logged instead.
    co_return co_await wait_for_move(std::move(*handle), &awaitable_cancelled);
}

// A plain function and not a coroutine, on purpose: a failed builder is reported at once through
// the outer Result. As a coroutine it would hold that error back until the awaitable was awaited.
Checked<void> wait(Result<Starter> starter) {
    if (!starter) return fail(std::move(starter).error());
    return start_and_wait(std::move(*starter));
}

// --- starters, one per kind of move ---

Starter joint_move(CtxArg& self, uint8_t slave_id, uint16_t joint_id, float target_pos,
                   float duration, float dt, float kp, float kd) {
    // The closure copies all arguments and takes its own copy of the context handle, not of the
    // self reference, because the waiting form runs it after this call has returned. The spawn
    // functions receive the handle itself and not a locked context.
    return [=, ctx = self.ctx](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_joint(ctx, slave_id, joint_id, target_pos, duration, dt, kp, kd, start);
    };
}

// Has the same parameter types as joint_move, with speed in the place of duration. The compiler
// cannot tell the two apart, so the builder named in the method table alone decides how that float
// is understood.
Starter joint_speed_move(CtxArg& self, uint8_t slave_id, uint16_t joint_id, float target_pos,
                         float speed, float dt, float kp, float kd) {
    return [=, ctx = self.ctx](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_joint_with_speed(ctx, slave_id, joint_id, target_pos, speed, dt, kp, kd,
                                           start);
    };
}

// Returns a bare Starter because nothing is checked here: the list goes on at whatever length it
// has. Finger and thumb builders return Result<Starter> since they check theirs first.
Starter hand_move(CtxArg& self, uint8_t slave_id, std::vector<float> targets, float duration,
                  float dt, float kp, float kd) {
    // The list is stored in the closure and passed on from there without being moved out, because
    // a lambda that is not mutable sees its captures as const.
    return [=, ctx = self.ctx](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_hand(ctx, slave_id, targets, duration, dt, kp, kd, start);
    };
}

// Refuses a speed not above 0 when it starts (NaN included).
Starter hand_speed_move(CtxArg& self, uint8_t slave_id, std::vector<float> targets, float speed,
                        float dt, float kp, float kd) {
    // The speed is forwarded unchecked, so a refusal by the spawn function follows the form of the
    // method: the detached one reports it at the call, the waiting one when it is awaited.
    return [=, ctx = self.ctx](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_hand_with_speed(ctx, slave_id, targets, speed, dt, kp, kd, start);
    };
}

// A finger's or the thumb's lists: N targets, then N kp and N kd when the
// gains are per joint, checked in that order.
template <size_t N>
struct GroupLists {
    std::array<float, N> targets{};
    // Both gain arrays stay all zero when group_lists gets no gain lists. The builders with a
    // single kp and kd read only targets and pass their own floats, so these zeros never reach a
    // move.
    std::array<float, N> kp{};
    std::array<float, N> kd{};
};

// Turns lists of free length into arrays of exactly N. The two pointers go together: kd is
// dereferenced whenever kp is not null, so pass both or neither. The first mismatch ends the
// check: for N = 4, with 4 targets, 3 kp and 5 kd, the error names kp and the kd list is never
// looked at.
template <size_t N>
Result<GroupLists<N>> group_lists(const std::vector<float>& targets,
                                  const std::vector<float>* kp = nullptr,
                                  const std::vector<float>* kd = nullptr) {
    GroupLists<N> out;
    auto t = exactly<N>("target_positions", targets);
    if (!t) return fail(std::move(t).error());
    out.targets = *t;
    if (kp != nullptr) {
        auto p = exactly<N>("kp", *kp);
        if (!p) return fail(std::move(p).error());
        auto d = exactly<N>("kd", *kd);
        if (!d) return fail(std::move(d).error());
        out.kp = *p;
        out.kd = *d;
    }
    return out;
}

// Four targets, one per joint of the finger. Only the list length is checked at the call;
// finger_id goes on to the spawn function as given.
Result<Starter> finger_move(CtxArg& self, uint8_t slave_id, uint8_t finger_id,
                            const std::vector<float>& targets, float duration, float dt, float kp,
                            float kd) {
    auto lists = group_lists<4>(targets);
    if (!lists) return fail(std::move(lists).error());
    // Captures the checked array as t. The targets parameter is a reference to the caller's list,
    // so using it inside the lambda would tie the starter to data that may be gone by the time it
    // runs.
    return Starter([=, ctx = self.ctx, t = lists->targets](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_finger(ctx, slave_id, finger_id, t, duration, dt, kp, kd, start);
    });
}

// Here kp and kd are lists, so MoveArgs makes the Python method take lists under the same two
// names that hold plain numbers in finger_move.
Result<Starter> finger_joint_gains_move(CtxArg& self, uint8_t slave_id, uint8_t finger_id,
                                        const std::vector<float>& targets, float duration, float dt,
                                        const std::vector<float>& kp,
                                        const std::vector<float>& kd) {
    auto lists = group_lists<4>(targets, &kp, &kd);
    if (!lists) return fail(std::move(lists).error());
    // Captures the three checked arrays as one copy, so targets and gains stay matched by joint
    // index.
    return Starter([=, ctx = self.ctx, l = *lists](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_finger_with_joint_gains(ctx, slave_id, finger_id, l.targets, duration, dt,
                                                  l.kp, l.kd, start);
    });
}

// Five targets instead of four, and no finger_id, since the thumb has its own spawn function.
// Otherwise it follows finger_move, with the length checked before a starter exists.
Result<Starter> thumb_move(CtxArg& self, uint8_t slave_id, const std::vector<float>& targets,
                           float duration, float dt, float kp, float kd) {
    auto lists = group_lists<5>(targets);
    if (!lists) return fail(std::move(lists).error());
    return Starter([=, ctx = self.ctx, t = lists->targets](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_thumb(ctx, slave_id, t, duration, dt, kp, kd, start);
    });
}

Result<Starter> thumb_joint_gains_move(CtxArg& self, uint8_t slave_id,
                                       const std::vector<float>& targets, float duration, float dt,
                                       const std::vector<float>& kp, const std::vector<float>& kd) {
    // Passing both gain lists turns on their check; all three must have five entries.
    auto lists = group_lists<5>(targets, &kp, &kd);
    if (!lists) return fail(std::move(lists).error());
    return Starter([=, ctx = self.ctx, l = *lists](MoveStart start) -> Result<MoveHandle> {
        return spawn_move_thumb_with_joint_gains(ctx, slave_id, l.targets, duration, dt, l.kp, l.kd,
                                                 start);
    });
}

// --- the methods: each kind of move written once, made detached and waiting ---

// Whether a kind of move takes kp and kd from the caller or uses kp 1.0 and kd 0.1.
enum class Gains { Default, Given };

// The Python parameters of a kind of move: its builder's after the receiver,
// less kp and kd when the gains are the defaults, as values.
template <class Args, size_t... I>
auto python_args(std::index_sequence<I...>)
    -> std::tuple<std::decay_t<std::tuple_element_t<I + 1, Args>>...>;
// Derives the Python parameter types from the builder. joint_move has 8 parameters: with Given, 8
// - 1 leaves 7, all but the receiver; with Default, 8 - 3 leaves 5, so kp and kd drop off the end.
// This needs every builder to take the receiver first and kp, kd last. python_args is used only
// inside decltype and so needs no body.
template <auto Build, Gains G>
using MoveArgs = decltype(python_args<typename detail::FnTraits<decltype(Build)>::args>(
    std::make_index_sequence<std::tuple_size_v<typename detail::FnTraits<decltype(Build)>::args> -
                             (G == Gains::Default ? 3 : 1)>{}));

// The two forms of a move built by `Build` from the method's arguments.
template <auto Build, Gains G, class Args = MoveArgs<Build, G>>
struct MoveForms;
// Unpacks the tuple into a parameter pack, which gives detached and waiting ordinary signatures
// with one typed parameter per Python argument.
template <auto Build, Gains G, class... A>
struct MoveForms<Build, G, std::tuple<A...>> {
    // Moves out of the arguments although it takes them by reference, so they are spent
    // afterwards. Both callers own their arguments by value and call build once.
    static Result<Starter> build(CtxArg& self, A&... args) {
        // This must be if constexpr: the branch not taken would call Build with two arguments too
        // many or too few and would not compile. The return type also lets builders that give a
        // bare Starter and builders that give a Result share one path.
        if constexpr (G == Gains::Default) {
            return Build(self, std::move(args)..., kDefaultKp, kDefaultKd);
        } else {
            return Build(self, std::move(args)...);
        }
    }
    static Result<void> detached(CtxArg self, A... args) { return detach(build(self, args...)); }
    // build runs during the call and not inside the awaitable, which is why a wrong finger or
    // thumb list fails before Python awaits anything.
    static Checked<void> waiting(CtxArg self, A... args) { return wait(build(self, args...)); }
};

// One kind of move: the detached method `Method` and its waiting twin
// `Method`_wait, with the same parameters, each with its own doc text.
template <auto Build, Gains G, Name Method, Name... Params, Name DetachedDoc, Name WaitingDoc>
void move_kind(std::vector<CallableDef>& out, SignedDoc<DetachedDoc> detached_doc,
               SignedDoc<WaitingDoc> waiting_doc) {
    using Forms = MoveForms<Build, G>;
    // Joined at compile time because names are template arguments: "talu7_move_hand" becomes
    // "DeviceContext.talu7_move_hand", and its twin gets "_wait" added.
    constexpr auto qual = Name("DeviceContext.") + Method;
    // Starting a move only hands it to the runtime: the detached form keeps the lock.
    out.push_back(instant_method<Forms::detached, qual, Params...>(detached_doc));
    // Uses the same Params pack as the detached entry, so the keyword names of the two forms
    // cannot drift apart.
    out.push_back(method<Forms::waiting, qual + Name("_wait"), Params...>(waiting_doc));
}

// The parameters of each group's moves before their timing, and documentation pieces.
#define T7_JOINT_PARAMS "slave_id", "joint_id", "target_pos"
// Used by the hand and thumb entries alike: the names are the same, though the lists differ in
// length. These are macros because each one expands to several template arguments.
#define T7_HAND_PARAMS "slave_id", "target_positions"
#define T7_FINGER_PARAMS "slave_id", "finger_id", "target_positions"
#define T7_ARGS_HEAD "Args:\n    slave_id: Slave device ID\n"
#define T7_ARG_JOINT \
    "    joint_id: Joint index (0-based)\n    target_pos: Target position in degrees\n"
// Covers the four fingers only; the thumb has methods of its own without a finger_id.
#define T7_ARG_FINGER "    finger_id: Finger index (1=index, 2=middle, 3=ring, 4=pinky)\n"
#define T7_ARG_HAND_TARGETS                                                              \
    "    target_positions: List of target positions in degrees (length = joint count)\n" \
    "        (21: another length is refused after the move's one motor status read)\n"
// The lengths named in this piece and the next are enforced by group_lists<4> and group_lists<5>
// at the call, unlike the length of the hand's list.
#define T7_ARG_4_TARGETS "    target_positions: List of 4 target positions in degrees\n"
#define T7_ARG_5_TARGETS "    target_positions: List of 5 target positions in degrees\n"
// Ends without a newline because it can close a text. The gain pieces below start with one, so
// they can follow either this piece or T7_ARG_SPEED directly.
#define T7_ARG_TIMING \
    "    duration: Total motion time in seconds\n    dt: Control period in seconds"
#define T7_ARG_SPEED "    speed: Target speed in rpm\n    dt: Control period in seconds"
#define T7_ARG_GAINS "\n    kp: Position gain\n    kd: Velocity damping gain"
// #n puts the number into the text, so T7_ARG_GAIN_LISTS(4) reads "List of 4 position gains". Keep
// it equal to the N that the builder passes to group_lists; nothing ties the two together.
#define T7_ARG_GAIN_LISTS(n) \
    "\n    kp: List of " #n " position gains\n    kd: List of " #n " velocity damping gains"

// The table is laid out by hand: one kind of move per paragraph, its two doc
// texts (detached, then waiting) as they read.
// clang-format off
void move_methods(std::vector<CallableDef>& out) {
    // --- one joint ---
    move_kind<joint_move, Gains::Default, "talu7_move_joint", T7_JOINT_PARAMS, "duration", "dt">(out,
        signed_doc<"Move a single joint using quintic polynomial trajectory.\n\n" T7_ARGS_HEAD
                       T7_ARG_JOINT
                   "    duration: Total motion time in seconds\n"
                   "    dt: Control period in seconds (e.g., 0.01 for 100Hz)\n"
                   "Move a single joint using quintic polynomial trajectory (Non-blocking).">,
        signed_doc<"Move a single joint and wait until completed (Blocking).">);
    // The same builder as the entry above. With Gains::Given its last two floats become Python
    // parameters, so the names grow from five to seven; the names must stay in the builder's
    // order.
    move_kind<joint_move, Gains::Given, "talu7_move_joint_with_gains", T7_JOINT_PARAMS,
              "duration", "dt", "kp", "kd">(out,
        signed_doc<"Move a single joint with custom Kp/Kd gains (Non-blocking).">,
        signed_doc<"Move a single joint with custom Kp/Kd gains and wait until completed "
                   "(Blocking).">);
    // Per the doc texts, speed is in rpm while positions are in degrees: 1 rpm is 6 degrees per
    // second, so a speed of 10 means 60 degrees per second.
    move_kind<joint_speed_move, Gains::Default, "talu7_move_joint_with_speed", T7_JOINT_PARAMS,
              "speed", "dt">(out,
        signed_doc<"Move a single joint to target position with specified speed.\n\n"
                   "Move a single joint to target position with specified speed (Non-blocking).\n\n"
                   T7_ARGS_HEAD T7_ARG_JOINT T7_ARG_SPEED>,
        signed_doc<"Move a single joint to target position with specified speed and wait until "
                   "completed (Blocking).\n\n" T7_ARGS_HEAD T7_ARG_JOINT T7_ARG_SPEED>);
    move_kind<joint_speed_move, Gains::Given, "talu7_move_joint_with_speed_and_gains",
              T7_JOINT_PARAMS, "speed", "dt", "kp", "kd">(out,
        signed_doc<"Move a single joint to target position with specified speed and custom Kp/Kd "
                   "gains (Non-blocking).\n\n" T7_ARGS_HEAD T7_ARG_JOINT T7_ARG_SPEED
                       T7_ARG_GAINS>,
        signed_doc<"Move a single joint to target position with specified speed and custom Kp/Kd "
                   "gains and wait until completed (Blocking).\n\n" T7_ARGS_HEAD T7_ARG_JOINT
                       T7_ARG_SPEED T7_ARG_GAINS>);

    // --- the hand ---
    move_kind<hand_move, Gains::Default, "talu7_move_hand", T7_HAND_PARAMS, "duration", "dt">(out,
        signed_doc<"Move all joints using quintic polynomial trajectories.\n\n" T7_ARGS_HEAD
                       T7_ARG_HAND_TARGETS T7_ARG_TIMING
                   "\nMove all joints using quintic polynomial trajectories (Non-blocking).\n\n"
                   T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_TIMING>,
        signed_doc<"Move all joints using quintic polynomial trajectories and wait for completion "
                   "(Blocking).\n\n" T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_TIMING>);
    // One kp and one kd serve the whole hand. Gain lists per joint are offered only for a finger
    // and for the thumb.
    move_kind<hand_move, Gains::Given, "talu7_move_hand_with_gains", T7_HAND_PARAMS, "duration",
              "dt", "kp", "kd">(out,
        signed_doc<"Move all joints with custom Kp/Kd gains (Non-blocking).\n\n" T7_ARGS_HEAD
                       T7_ARG_HAND_TARGETS T7_ARG_TIMING T7_ARG_GAINS>,
        signed_doc<"Move all joints with custom Kp/Kd gains and wait for completion "
                   "(Blocking).\n\n" T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_TIMING T7_ARG_GAINS>);
    // Speed variants exist for a single joint and for the hand; the finger and thumb entries below
    // take a duration only.
    move_kind<hand_speed_move, Gains::Default, "talu7_move_hand_with_speed", T7_HAND_PARAMS,
              "speed", "dt">(out,
        signed_doc<"Move all joints to target positions with uniform speed (Non-blocking).\n\n"
                   T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_SPEED>,
        signed_doc<"Move all joints to target positions with uniform speed and wait for "
                   "completion (Blocking).\n\n" T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_SPEED>);
    move_kind<hand_speed_move, Gains::Given, "talu7_move_hand_with_speed_and_gains",
              T7_HAND_PARAMS, "speed", "dt", "kp", "kd">(out,
        signed_doc<"Move all joints with speed and custom Kp/Kd gains (Non-blocking).\n\n"
                   T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_SPEED T7_ARG_GAINS>,
        signed_doc<"Move all joints with speed and custom Kp/Kd gains and wait for completion "
                   "(Blocking).\n\n" T7_ARGS_HEAD T7_ARG_HAND_TARGETS T7_ARG_SPEED T7_ARG_GAINS>);

    // --- one finger ---
    move_kind<finger_move, Gains::Default, "talu7_move_finger", T7_FINGER_PARAMS, "duration",
              "dt">(out,
        signed_doc<"Move a specific finger using quintic polynomial trajectory.\n\n" T7_ARGS_HEAD
                       T7_ARG_FINGER T7_ARG_4_TARGETS T7_ARG_TIMING
                   "\nMove a specific finger using quintic polynomial trajectory (Non-blocking).\n\n"
                   T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS T7_ARG_TIMING>,
        signed_doc<"Move a specific finger using quintic polynomial trajectory and wait for "
                   "completion (Blocking).\n\n" T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS
                       T7_ARG_TIMING>);
    move_kind<finger_move, Gains::Given, "talu7_move_finger_with_gains", T7_FINGER_PARAMS,
              "duration", "dt", "kp", "kd">(out,
        signed_doc<"Move a specific finger with custom Kp/Kd gains and quintic trajectory control "
                   "(Non-blocking).\n\n" T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS T7_ARG_TIMING
                       T7_ARG_GAINS>,
        signed_doc<"Move a specific finger with custom Kp/Kd gains and wait for completion "
                   "(Blocking).\n\n" T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS T7_ARG_TIMING
                       T7_ARG_GAINS>);
    // Gains::Given is required with this builder: Default would append two floats where it expects
    // lists. The seven names match those of the entry above, and only the types of kp and kd
    // differ, coming from the builder.
    move_kind<finger_joint_gains_move, Gains::Given, "talu7_move_finger_with_joint_gains",
              T7_FINGER_PARAMS, "duration", "dt", "kp", "kd">(out,
        signed_doc<"Move a specific finger with joint-specific Kp/Kd gains (4 joints) "
                   "(Non-blocking).\n\n" T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS T7_ARG_TIMING
                       T7_ARG_GAIN_LISTS(4)>,
        signed_doc<"Move a specific finger with joint-specific Kp/Kd gains (4 joints) and wait "
                   "for completion (Blocking).\n\n" T7_ARGS_HEAD T7_ARG_FINGER T7_ARG_4_TARGETS
                       T7_ARG_TIMING T7_ARG_GAIN_LISTS(4)>);

    // --- the thumb ---
    move_kind<thumb_move, Gains::Default, "talu7_move_thumb", T7_HAND_PARAMS, "duration", "dt">(out,
        signed_doc<"Move thumb using quintic polynomial trajectory (Non-blocking / Background "
                   "Spawn).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS T7_ARG_TIMING>,
        signed_doc<"Move thumb using quintic polynomial trajectory and wait for completion "
                   "(Blocking / Await).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS T7_ARG_TIMING>);
    // Six names here against seven for a finger, since finger_id is absent: thumb_move has 7
    // parameters, and dropping the receiver leaves 6.
    move_kind<thumb_move, Gains::Given, "talu7_move_thumb_with_gains", T7_HAND_PARAMS, "duration",
              "dt", "kp", "kd">(out,
        signed_doc<"Move thumb with custom Kp/Kd gains and quintic trajectory control "
                   "(Non-blocking / Background Spawn).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS
                       T7_ARG_TIMING T7_ARG_GAINS>,
        signed_doc<"Move thumb with custom Kp/Kd gains and wait for completion (Blocking / "
                   "Await).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS T7_ARG_TIMING T7_ARG_GAINS>);
    move_kind<thumb_joint_gains_move, Gains::Given, "talu7_move_thumb_with_joint_gains",
              T7_HAND_PARAMS, "duration", "dt", "kp", "kd">(out,
        signed_doc<"Move thumb with joint-specific Kp/Kd gains (5 joints) and quintic trajectory "
                   "control (Non-blocking / Background Spawn).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS
                       T7_ARG_TIMING T7_ARG_GAIN_LISTS(5)>,
        signed_doc<"Move thumb with joint-specific Kp/Kd gains (5 joints) and wait for completion "
                   "(Blocking / Await).\n\n" T7_ARGS_HEAD T7_ARG_5_TARGETS T7_ARG_TIMING
                       T7_ARG_GAIN_LISTS(5)>);
}
// clang-format on

#undef T7_ARG_GAIN_LISTS
#undef T7_ARG_GAINS
#undef T7_ARG_SPEED
#undef T7_ARG_TIMING
#undef T7_ARG_5_TARGETS
#undef T7_ARG_4_TARGETS
#undef T7_ARG_HAND_TARGETS
#undef T7_ARG_FINGER
#undef T7_ARG_JOINT
#undef T7_ARGS_HEAD
#undef T7_FINGER_PARAMS
#undef T7_HAND_PARAMS
#undef T7_JOINT_PARAMS

// ---------------------------------------------------------------------------
// Teach, replay and admittance: the run holds the context lock throughout.

asio::awaitable<Result<std::vector<float>>> talu7_teach_joint(CtxArg self, uint8_t slave_id,
                                                              uint16_t joint_id, float dt,
                                                              float duration) {
    // Held until teach_joint returns, so a recording with duration 10.0 keeps out every other
    // method that needs this lock for as long as it runs. Moves are held up as well, because they
    // take the lock on each tick.
    auto guard = co_await self.lock();
    co_return co_await teach_joint(self.ctx->value, slave_id, joint_id, dt, duration);
}

// Gives one inner list per sample, the same nested shape that talu7_replay_hand accepts, so a
// recording can be passed back without conversion.
asio::awaitable<Result<std::vector<std::vector<float>>>> talu7_teach_hand(CtxArg self,
                                                                          uint8_t slave_id,
                                                                          float dt,
                                                                          float duration) {
    auto guard = co_await self.lock();
    co_return co_await teach_hand(self.ctx->value, slave_id, dt, duration);
}

asio::awaitable<Result<void>> talu7_replay_joint(CtxArg self, uint8_t slave_id, uint16_t joint_id,
                                                 std::vector<float> positions, float dt, float kp,
                                                 float kd) {
    // positions is a by-value parameter and thus part of the coroutine frame, which keeps it valid
    // during this wait; it can then be moved into the replay without another copy.
    auto guard = co_await self.lock();
    co_return co_await replay_joint(self.ctx->value, slave_id, joint_id, std::move(positions), dt,
                                    kp, kd);
}

asio::awaitable<Result<void>> talu7_replay_hand(CtxArg self, uint8_t slave_id,
                                                std::vector<std::vector<float>> trajectory,
                                                float dt, float kp, float kd) {
    auto guard = co_await self.lock();
    // Moves the whole nested list on, sparing a copy of every sample. The guard above stays alive
    // until the replay has ended.
    co_return co_await replay_hand(self.ctx->value, slave_id, std::move(trajectory), dt, kp, kd);
}

// Reserved entry points: they fail once the context is theirs, whatever the arguments.
asio::awaitable<Result<void>> admittance_unavailable(CtxArg self) {
    // Waiting for the lock first gives these entries the timing of the others: the error comes
    // from the awaitable after the wait, not from the call.
    auto guard = co_await self.lock();
    co_return fail("Admittance control requires tactile sensor integration (not yet implemented)");
}

// Not a coroutine itself: it passes only self on, and the unnamed parameters exist to give the
// Python method its full signature.
asio::awaitable<Result<void>> talu7_admittance_joint(CtxArg self, uint8_t /*slave_id*/,
                                                     uint16_t /*joint_id*/,
                                                     float /*equilibrium_pos*/, float /*mass*/,
                                                     float /*damping*/, float /*stiffness*/,
                                                     float /*dt*/, float /*duration*/) {
    return admittance_unavailable(std::move(self));
}

// The four lists are released when this function returns, instead of being kept in a coroutine
// frame while the context is awaited.
asio::awaitable<Result<void>> talu7_admittance_hand(CtxArg self, uint8_t /*slave_id*/,
                                                    std::vector<float> /*equilibrium_positions*/,
                                                    std::vector<float> /*mass*/,
                                                    std::vector<float> /*damping*/,
                                                    std::vector<float> /*stiffness*/, float /*dt*/,
                                                    float /*duration*/) {
    return admittance_unavailable(std::move(self));
}

// ---------------------------------------------------------------------------
// Collision protection. Set, get and reset wait for the context on the
// calling thread, without the interpreter lock; the two queries read the
// object's own snapshot handles and never touch the context lock.

// A NaN or infinite threshold would turn protection off without a word (NaN
// and inf are never exceeded) or make every joint collide (-inf). Refused as
// every NaN argument of the context's methods is.
PyResult<void> set_collision_protection_config(DeviceContext& ctx, uint8_t slave_id,
                                               CollisionProtectionConfig config) {
    // Pairs each value with its field name for the error text. The position error is tested first,
    // so if both values are bad only that one is reported.
    const std::pair<const char*, float> thresholds[] = {
        {"max_position_error", config.max_position_error}, {"max_current", config.max_current}};
    for (const auto& [name, value] : thresholds) {
        if (!std::isfinite(value)) {
            // NaN has to be tested first: NaN > 0 is false, so it would otherwise be reported as
            // "-inf". A max_current of negative infinity gives "config.max_current is -inf".
            const char* what = std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
            return fail(PyError(ErrorKind::Value, fmt::format("config.{} is {}", name, what)));
        }
    }
    // Guards the indexing below. An id outside the valid range changes nothing and still returns
    // success, but since the thresholds are checked before this, a NaN raises whatever the id.
    if (!DeviceContext::is_valid_slave(slave_id)) return {};
    ctx.collision_config[slave_id] = config;
    // The time is written to a separate table as well as to the config, because the two
    // active-state queries take their auto-clear times from a table handle. Reading the config
    // instead would need the context lock. Setting only the config would leave this table at its
    // old value.
    set_auto_clear_time_ms(*ctx.auto_clear_table, slave_id, config.auto_clear_time_ms);
    // Switching protection off also resets the slave's collision state, so flags raised while it
    // was on are not carried over.
    if (!config.enable) reset_collision_state(ctx, slave_id);
    return {};
}

Result<CollisionProtectionConfig> get_collision_protection_config(DeviceContext& ctx,
                                                                  uint8_t slave_id) {
    // An id outside the range gets a default-constructed config and no error, so the caller cannot
    // tell it from a slave that was never configured.
    if (!DeviceContext::is_valid_slave(slave_id)) return CollisionProtectionConfig{};
    return ctx.collision_config[slave_id];
}

// Runs the same reset that disabling protection triggers, but does not write to the stored config.
Result<void> reset_collision(DeviceContext& ctx, uint8_t slave_id) {
    reset_collision_state(ctx, slave_id);
    return ok();
}

// Needs no lock, so it answers even while a teach or replay run holds the context. It reads the
// auto-clear times along with the snapshot, since whether a flag still counts depends on both.
bool talu7_is_collision_active(CtxArg self, uint8_t slave_id, uint16_t joint_id) {
    return read_collision_active(*self.collision_snapshot, *self.auto_clear_times, slave_id,
                                 joint_id);
}

std::vector<bool> talu7_get_all_collision_active(CtxArg self, uint8_t slave_id) {
    const auto flags =
        read_all_collision_active(*self.collision_snapshot, *self.auto_clear_times, slave_id);
    // Copies the flags into a list type that the binding can return; the position in the list is
    // the joint index.
    return std::vector<bool>(flags.begin(), flags.end());
}

// The binding shape follows what a function touches: those that take a DeviceContext& are blocking
// methods that wait for it, and the two snapshot queries are instant. With BeforeWait::Nothing no
// slave check comes before the wait, so a bad threshold too is refused only once the context is
// available.
void collision_methods(std::vector<CallableDef>& out) {
    out.push_back(
        blocking_method<set_collision_protection_config, BeforeWait::Nothing,
                        "DeviceContext.talu7_set_collision_protection_config", "slave_id",
                        "config">(signed_doc<"Configure collision and stall protection for a "
                                             "specific device.">));
    out.push_back(
        blocking_method<get_collision_protection_config, BeforeWait::Nothing,
                        "DeviceContext.talu7_get_collision_protection_config", "slave_id">(
            signed_doc<"Get collision and stall protection configuration for a specific device.">));
    out.push_back(instant_method<talu7_is_collision_active,
                                 "DeviceContext.talu7_is_collision_active", "slave_id", "joint_id">(
        signed_doc<"Check if a specific joint has an active collision/stall state.\n\n"
                   "This is a synchronous read from the shared collision snapshot.">));
    out.push_back(instant_method<talu7_get_all_collision_active,
                                 "DeviceContext.talu7_get_all_collision_active", "slave_id">(
        signed_doc<"Get the collision/stall active state for all 21 joints in a single call.\n"
                   "Returns a list of 21 booleans.\n\n"
                   "This is a synchronous read from the shared collision snapshot.">));
    out.push_back(blocking_method<reset_collision, BeforeWait::Nothing,
                                  "DeviceContext.talu7_reset_collision_state", "slave_id">(
        signed_doc<"Reset the collision/stall state for all joints of a specific device.">));
}

// These entries use method, since their bodies are awaitables, and their errors arrive when
// awaited. The names are matched to the parameters by position.
void teach_methods(std::vector<CallableDef>& out) {
    out.push_back(
        method<talu7_teach_joint, "DeviceContext.talu7_teach_joint", "slave_id", "joint_id", "dt",
               "duration">(signed_doc<"Enter teaching (backdrive) mode for a single joint.\n\n"
                                      "Sets Kp=0, Kd=0, τ_ff=0 for free manual movement.\n"
                                      "Records joint position at each dt interval.\n\n"
                                      "Args:\n"
                                      "    slave_id: Slave device ID\n"
                                      "    joint_id: Joint index (0-based)\n"
                                      "    dt: Recording interval in seconds\n"
                                      "    duration: Total recording time in seconds\n\n"
                                      "Returns:\n"
                                      "    List of recorded positions (one per dt sample)">));
    out.push_back(
        method<talu7_teach_hand, "DeviceContext.talu7_teach_hand", "slave_id", "dt", "duration">(
            signed_doc<"Enter teaching (backdrive) mode for all joints.\n\n"
                       "Sets Kp=0, Kd=0, τ_ff=0 on all joints for free manual movement.\n"
                       "Records all joint positions at each dt interval.\n\n"
                       "Args:\n"
                       "    slave_id: Slave device ID\n"
                       "    dt: Recording interval in seconds\n"
                       "    duration: Total recording time in seconds\n\n"
                       "Returns:\n"
                       "    List of position arrays (each of length = joint count)">));
    // dt, kp and kd are all floats, so a changed order of names here would still compile and would
    // quietly feed a gain in as the interval. Playing back at the recorded pace takes the same dt
    // as the teaching run.
    out.push_back(method<talu7_replay_joint, "DeviceContext.talu7_replay_joint", "slave_id",
                         "joint_id", "positions", "dt", "kp", "kd">(
        signed_doc<"Replay a recorded single-joint trajectory.\n\n"
                   "Args:\n"
                   "    slave_id: Slave device ID\n"
                   "    joint_id: Joint index (0-based)\n"
                   "    positions: List of recorded positions\n"
                   "    dt: Playback interval in seconds\n"
                   "    kp: Position gain\n"
                   "    kd: Velocity damping gain">));
    // trajectory is a list of samples, each holding one position per joint, not a list per joint.
    out.push_back(
        method<talu7_replay_hand, "DeviceContext.talu7_replay_hand", "slave_id", "trajectory", "dt",
               "kp", "kd">(signed_doc<"Replay a recorded full-hand trajectory.\n\n"
                                      "Args:\n"
                                      "    slave_id: Slave device ID\n"
                                      "    trajectory: List of position arrays\n"
                                      "    dt: Playback interval in seconds\n"
                                      "    kp: Position gain\n"
                                      "    kd: Velocity damping gain">));
    // The eight names must stay in step with the unnamed parameters of the function, which give no
    // hint of a mismatch except through their types.
    out.push_back(
        method<talu7_admittance_joint, "DeviceContext.talu7_admittance_joint", "slave_id",
               "joint_id", "equilibrium_pos", "mass", "damping", "stiffness", "dt", "duration">(
            signed_doc<"[RESERVED] Single joint admittance control.\n\n"
                       "Requires tactile sensor integration (not yet implemented).">));
    out.push_back(method<talu7_admittance_hand, "DeviceContext.talu7_admittance_hand", "slave_id",
                         "equilibrium_positions", "mass", "damping", "stiffness", "dt", "duration">(
        signed_doc<"[RESERVED] Full hand admittance control.\n\n"
                   "Requires tactile sensor integration (not yet implemented).">));
}

}  // namespace

// Only appends, so entries already in the list stay in place and the caller can gather several
// groups into one table.
void trajectory_methods(std::vector<CallableDef>& out) {
    move_methods(out);
    teach_methods(out);
    collision_methods(out);
}

}  // namespace talu7::py

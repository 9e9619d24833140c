// The event service: PullPoint subscriptions (CreatePullPointSubscription)
// and push subscriptions (WS-BaseNotification's Subscribe, whose messages
// ptzd posts to the consumer as Notify). Each answers with the
// subscription's own address, where Renew, Unsubscribe and
// SetSynchronizationPoint are sent, and for a pull point PullMessages.
#include <algorithm>
#include <sstream>

#include "events.hpp"
#include "service.hpp"

namespace ptzd::onvif {

namespace {

using Clock = Events::Clock;

// Accepted in filters and also stamped as the Dialect of every Topic that add_notification writes,
// so changing it alters both what clients may send and what they receive.
constexpr const char* concrete_set = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
constexpr const char* concrete = "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";
constexpr const char* item_filter = "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter";
constexpr const char* topic_namespace_location = "http://www.onvif.org/onvif/ver10/topics/topicns.xml";
constexpr const char* schema_location = "http://www.onvif.org/onvif/ver10/schema/onvif.xsd";

// A Result tests true when it holds a fault, which is why callers write "if (auto fault = ...)
// return fault"; an empty one, {}, means success.
Result no_subscription() {
    return sender({"ter:InvalidArgVal", "ter:NoSubscription"}, "no such subscription (it ended or never was)");
}

// The subscription a request's address names: ".../onvif/subscription/ID".
std::string subscription_id(const Call& call) {
    // A path that names no subscription gives an empty string. The handlers do not test for it:
    // they pass it to Events like any other ID and answer with whatever the lookup reports.
    std::string_view path = call.path;
    std::string_view prefix = subscription_path;
    // The size test comes first so that reading path[prefix.size()] stays in range. For a prefix
    // of n characters the path needs at least n + 2: the slash and one character of ID.
    if (path.size() <= prefix.size() + 1 || path.substr(0, prefix.size()) != prefix || path[prefix.size()] != '/')
        return {};
    // Everything behind the slash is the ID, further slashes included.
    return std::string(path.substr(prefix.size() + 1));
}

// wsnt:AbsoluteOrRelativeTimeType: an xs:dateTime or an xs:duration from
// now; nothing given is the default lifetime. Cut to the longest lifetime.
Result read_termination(pugi::xml_node element, Clock::time_point now, Clock::time_point& termination) {
    // Set before anything is parsed, so a missing or empty element can return success at once with
    // a usable time.
    termination = now + Events::default_lifetime;
    auto text = text_of(element);
    if (!element || text.empty()) return {};
    // An xs:duration starts with P, while a dateTime starts with its year, so the first character
    // picks the parser. Other text falls to the dateTime branch and is refused there if it does
    // not parse.
    if (text.front() == 'P') {
        auto duration = parse_duration(text);
        if (!duration) return sender({"ter:InvalidArgVal"}, "TerminationTime: not an xs:duration");
        // The duration is cut before it is added to now, so a huge one cannot push the sum out of
        // the clock's range. The date branch can compare finished time points instead.
        termination = now + std::min<Clock::duration>(*duration, Events::longest_lifetime);
    } else {
        auto when = parse_date_time(text);
        if (!when) return sender({"ter:InvalidArgVal"}, "TerminationTime: not an xs:dateTime from 1970 to 2100");
        // A time equal to now is refused as well, since the subscription would end the moment it
        // began.
        if (*when <= now) return sender({"ter:InvalidArgVal"}, "TerminationTime lies in the past");
        termination = std::min<Clock::time_point>(*when, now + Events::longest_lifetime);
    }
    return {};
}

// wsnt:Filter: TopicExpressions in the ONVIF ConcreteSet dialect (which
// takes the Concrete one too): topics of tns1, "|" between them, "//." for
// a subtree.
Result read_filter(pugi::xml_node filter, std::vector<TopicPattern>& patterns) {
    // An absent Filter is a null node without children: the loop does not run, patterns stays
    // empty and no fault results. Several TopicExpressions add to the same list, just as "|" does
    // within one.
    for (auto e = filter.first_child(); e; e = e.next_sibling()) {
        // Text and comments between the elements are skipped rather than refused as unknown
        // filters.
        if (e.type() != pugi::node_element) continue;
        if (!is(e, ns::notification, "TopicExpression"))
            return sender({"ter:InvalidArgVal"}, "only topic filters are supported, not " + xml_safe(local_name(e)));
        std::string_view dialect = attribute(e, "Dialect").value();
        // A missing Dialect reads as an empty string and is refused here too; no default is
        // assumed.
        if (dialect != concrete_set && dialect != concrete)
            return sender({"ter:InvalidArgVal"}, "topic expression dialect " + xml_safe(dialect) + " is not supported");
        auto expression = text_of(e);
        if (expression.empty()) return sender({"ter:InvalidArgVal"}, "an empty topic expression");
        std::istringstream paths(expression);
        // For example, "tns1:A/B|tns1:C//." becomes two patterns: path "A/B", and path "C" with
        // subtree set. A trailing "|" yields no further piece, but "a||b" yields an empty one,
        // which the check after the step loop refuses.
        for (std::string path; std::getline(paths, path, '|');) {
            path.erase(std::remove_if(path.begin(), path.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }),
                       path.end());
            TopicPattern pattern;
            // The suffix has to go before the path is split at slashes, or it would show up as an
            // empty step and a "." step. A bare "//." is too short to count as a suffix, as no
            // topic would be left in front of it.
            if (path.size() > 3 && path.compare(path.size() - 3, 3, "//.") == 0) {
                pattern.subtree = true;
                path.resize(path.size() - 3);
            }
            // Each step may carry a prefix; the root's must name tns1.
            std::istringstream steps(path);
            bool root = true;
            for (std::string step; std::getline(steps, step, '/');) {
                auto colon = step.find(':');
                if (root) {
                    // The prefix is looked up in the bindings in force at this element, so a
                    // client may bind the topic namespace to a prefix other than tns1. Only the
                    // namespace it resolves to counts.
                    auto name = resolve_qname(e, step);
                    if (!name || name->ns != ns::topics)
                        return sender({"ter:InvalidArgVal"}, "topic " + xml_safe(path) + " is not in the ONVIF topic namespace");
                    pattern.path = name->local;
                } else {
                    // Prefixes of later steps are dropped without being resolved: "tns1:A/tns1:B"
                    // and "tns1:A/B" both give "A/B". Patterns hold paths without prefixes, like
                    // the ones topics() lists.
                    pattern.path += "/" + (colon == std::string::npos ? step : step.substr(colon + 1));
                }
                root = false;
            }
            // Reached with an empty path when a piece had no steps at all, such as one of nothing
            // but spaces.
            if (pattern.path.empty()) return sender({"ter:InvalidArgVal"}, "an empty topic expression");
            patterns.push_back(std::move(pattern));
        }
    }
    return {};
}

}  // namespace

// The prefixes used here (wsnt, wsa5, tt, and tns1 inside the topic's text) are not declared here,
// so parent must lie under an element that binds them. An empty subscription leaves the
// SubscriptionReference out, as pull_messages does.
void add_notification(pugi::xml_node parent, const Message& message, const std::string& subscription) {
    auto holder = add(parent, "wsnt:NotificationMessage");
    if (!subscription.empty()) add(add(holder, "wsnt:SubscriptionReference"), "wsa5:Address", subscription);
    add_attribute(add(holder, "wsnt:Topic", std::string("tns1:") + message.topic), "Dialect", concrete_set);
    auto out = add(add(holder, "wsnt:Message"), "tt:Message");
    add_attribute(out, "UtcTime", format_date_time(message.time));
    // operation is a C string and must not be null; an empty one means that the attribute is left
    // out.
    if (*message.operation) add_attribute(out, "PropertyOperation", message.operation);
    auto source = add(out, "tt:Source");
    // Both tokens are built from the camera's name: camera "1" gives "profile1" and "ptz1".
    for (auto [name, value] : {std::pair{"ProfileToken", "profile" + message.camera},
                               std::pair{"PTZConfigurationToken", "ptz" + message.camera}})
        add_attribute(add_attribute(add(source, "tt:SimpleItem"), "Name", name), "Value", value);
    auto data = add(out, "tt:Data");
    for (auto& [name, value] : message.data)
        add_attribute(add_attribute(add(data, "tt:SimpleItem"), "Name", name), "Value", value);
}

namespace {

void add_descriptions(pugi::xml_node parent, const char* name, const std::vector<TopicItem>& items) {
    auto out = add(parent, name);
    for (auto& item : items)
        add_attribute(add_attribute(add(out, "tt:SimpleItemDescription"), "Name", item.name), "Type", item.type);
}

// The topic tree: one element per step, the last marked as a topic and
// holding its message's description.
void add_topic_set(pugi::xml_node parent) {
    auto set = add(parent, "wstop:TopicSet");
    for (auto& topic : topics()) {
        auto at = set;
        std::istringstream steps(topic.path);
        for (std::string step; std::getline(steps, step, '/');) {
            auto name = "tns1:" + step;
            // Topics with a common beginning share its elements: "A/B" and "A/C" give one tns1:A
            // with two children. Adding without this lookup would repeat tns1:A for each topic.
            auto next = at.child(name.c_str());
            at = next ? next : add(at, name.c_str());
        }
        add_attribute(at, "wstop:topic", "true");
        auto description = add_attribute(add(at, "tt:MessageDescription"), "IsProperty", topic.property ? "true" : "false");
        add_descriptions(description, "tt:Source", source_items());
        add_descriptions(description, "tt:Data", topic.data);
    }
}

Result get_service_capabilities(Call& call) {
    event_capabilities(call.out, "tev:Capabilities");
    return {};
}

Result get_event_properties(Call& call) {
    add(call.out, "tev:TopicNamespaceLocation", topic_namespace_location);
    add(call.out, "wsnt:FixedTopicSet", "true");
    add_topic_set(call.out);
    // These two are the dialects read_filter accepts; keep both places in step.
    add(call.out, "wsnt:TopicExpressionDialect", concrete_set);
    add(call.out, "wsnt:TopicExpressionDialect", concrete);
    add(call.out, "tev:MessageContentFilterDialect", item_filter);
    add(call.out, "tev:MessageContentSchemaLocation", schema_location);
    return {};
}

void add_times(pugi::xml_node out, const char* current, const char* termination, Clock::time_point now,
               Clock::time_point until) {
    add(out, current, format_date_time(now));
    add(out, termination, format_date_time(until));
}

// Call this only when create did not return ok: whatever is not owner_full is reported as the
// overall limit. The numbers come from the constants in Events, so the text follows them when they
// change.
Result too_many(Events::Created created, bool push) {
    const std::size_t all = push ? Events::most_push : Events::most_pull_points;
    const std::size_t share = push ? Events::push_per_owner : Events::pull_points_per_owner;
    const char* kind = push ? "push subscriptions" : "pull points";
    if (created == Events::Created::owner_full)
        return receiver({"ter:Action", "ter:TooManySubscriptions"},
                        "at most " + std::to_string(share) + " " + kind + " per user (without users, per address) at once; end one first");
    return receiver({"ter:Action", "ter:TooManySubscriptions"}, "at most " + std::to_string(all) + " " + kind + " at once");
}

// What both kinds of subscription read: the Filter and the
// InitialTerminationTime, in the namespace of the operation.
Result read_subscription(const Call& call, std::string_view ns, std::vector<TopicPattern>& filter,
                         Clock::time_point now, Clock::time_point& termination) {
    // The filter is read first, so its fault is the one reported when both parts are wrong.
    // CreatePullPointSubscription keeps these children in the tev namespace and Subscribe in wsnt,
    // hence the ns argument.
    if (auto fault = read_filter(child(call.in, ns, "Filter"), filter)) return fault;
    return read_termination(child(call.in, ns, "InitialTerminationTime"), now, termination);
}

Result create_pull_point_subscription(Call& call) {
    // Read once and used for both the termination and the reported CurrentTime, so a client that
    // asks for PT60S, if that is within the longest lifetime, sees two times exactly 60 seconds
    // apart.
    auto now = Clock::now();
    std::vector<TopicPattern> filter;
    Clock::time_point termination;
    if (auto fault = read_subscription(call, ns::events, filter, now, termination)) return fault;
    std::string id;
    // No consumer makes this a pull point; subscribe passes one. The filter is moved away here,
    // and id is used only after ok.
    const auto created = call.events.create(call.who.name, std::move(filter), termination, std::nullopt, id);
    if (created != Events::Created::ok) return too_many(created, false);
    auto reference = add(call.out, "tev:SubscriptionReference");
    add(reference, "wsa5:Address", call.events.address(id));
    add_times(call.out, "wsnt:CurrentTime", "wsnt:TerminationTime", now, termination);
    return {};
}

// WS-BaseNotification's Subscribe: the consumer must be http:// to an
// address the configuration allows (notify_networks; by default the box's
// own networks), so that no one can have ptzd post to wherever they like.
Result subscribe(Call& call) {
    // All checks come before create, so a refused request leaves no subscription behind.
    auto now = Clock::now();
    auto address = text_of(child(child(call.in, ns::notification, "ConsumerReference"), ns::addressing10, "Address"));
    if (address.empty()) return sender({"ter:InvalidArgVal"}, "Subscribe needs a ConsumerReference with an Address");
    std::string why;
    auto consumer = read_consumer(address, why);
    // Text that stems from the request passes through xml_safe before it goes into a fault.
    if (!consumer) return sender({"ter:InvalidArgVal"}, xml_safe(why));
    // The check uses the address read_consumer parsed, not the raw text, so what is compared is
    // what is handed to create.
    if (!consumer_allowed(consumer->address, call.config.onvif.notify_networks))
        return sender({"ter:InvalidArgVal"},
                      "consumer " + xml_safe(consumer->address) +
                          " is outside the networks ptzd notifies (onvif.notify_networks; by default its own)");
    // An empty SubscriptionPolicy is accepted. One with content is refused, so that a client does
    // not believe its policy is in force.
    if (auto policy = child(call.in, ns::notification, "SubscriptionPolicy"); policy && policy.first_child())
        return sender({"ter:InvalidArgVal"}, "no subscription policy is supported (messages go in Notify)");
    std::vector<TopicPattern> filter;
    Clock::time_point termination;
    if (auto fault = read_subscription(call, ns::notification, filter, now, termination)) return fault;
    std::string id;
    const auto created = call.events.create(call.who.name, std::move(filter), termination, std::move(consumer), id);
    if (created != Events::Created::ok) return too_many(created, true);
    add(add(call.out, "wsnt:SubscriptionReference"), "wsa5:Address", call.events.address(id));
    add_times(call.out, "wsnt:CurrentTime", "wsnt:TerminationTime", now, termination);
    return {};
}

Result pull_messages(Call& call) {
    auto timeout = parse_duration(text_of(child(call.in, ns::events, "Timeout")));
    if (!timeout) return sender({"ter:InvalidArgVal"}, "PullMessages needs a Timeout (an xs:duration)");
    auto limit_text = text_of(child(call.in, ns::events, "MessageLimit"));
    auto limit = parse_float(limit_text);
    // The cast to a whole number and back exposes fractions: 10.5 becomes 10 and differs, while 10
    // stays equal. Zero passes.
    if (!limit || *limit < 0 || *limit != static_cast<double>(static_cast<long long>(*limit)))
        return sender({"ter:InvalidArgVal"}, "PullMessages needs a MessageLimit (a whole number)");
    // A Timeout beyond the longest wait is refused with the limits, as
    // the event service says; a MessageLimit beyond the most is cut.
    if (*timeout > Events::longest_wait) {
        Fault fault = sender({"ter:InvalidArgVal"}, "PullMessages waits " + format_duration(Events::longest_wait) + " at most");
        fault.detail = "tev:PullMessagesFaultResponse";
        fault.detail_items = {{"tev:MaxTimeout", format_duration(Events::longest_wait)},
                              {"tev:MaxMessageLimit", std::to_string(Events::most_messages)}};
        return fault;
    }
    // The answer waits for a message, or the timeout, on no thread.
    call.then([&events = call.events, id = std::string(subscription_id(call)), timeout = *timeout, out = call.out,
               limit = static_cast<std::size_t>(std::min(*limit, static_cast<double>(Events::most_messages)))](
                  std::function<void(Result)> next) {
        // out is a handle into the response document, not a copy, so that document must exist
        // until next is called. Each path calls next exactly once; a new case must do so too, or
        // the request would stay unanswered.
        events.pull(id, timeout, limit,
                    [out, next = std::move(next)](Events::Found found, const std::vector<Message>& messages,
                                                  Clock::time_point termination) {
                        if (found == Events::Found::unknown) return next(no_subscription());
                        if (found == Events::Found::pushed)
                            return next(sender({"ter:InvalidArgVal", "ter:NoSubscription"},
                                               "this subscription's messages are pushed to its consumer, not pulled"));
                        if (found == Events::Found::busy)
                            return next(receiver({"ter:Action"}, "another PullMessages of this subscription is waiting"));
                        // The clock is read again here because the pull may have waited for as
                        // long as the timeout since the request came in.
                        add_times(out, "tev:CurrentTime", "tev:TerminationTime", Clock::now(), termination);
                        for (auto& message : messages) add_notification(out, message);
                        next({});
                    });
    });
    // This only says that the request was accepted; the real result, fault or messages, goes
    // through next.
    return {};
}

Result renew(Call& call) {
    auto now = Clock::now();
    Clock::time_point termination;
    // Without a TerminationTime the subscription gets the default lifetime, counted from now and
    // not from its previous end.
    if (auto fault = read_termination(child(call.in, ns::notification, "TerminationTime"), now, termination))
        return fault;
    if (!call.events.renew(subscription_id(call), termination)) return no_subscription();
    // add_times does not fit here: RenewResponse has TerminationTime before CurrentTime, the
    // reverse of the responses to the creating operations.
    add(call.out, "wsnt:TerminationTime", format_date_time(termination));
    add(call.out, "wsnt:CurrentTime", format_date_time(now));
    return {};
}

Result unsubscribe(Call& call) {
    // Success adds nothing to call.out, as the response has no content.
    if (!call.events.unsubscribe(subscription_id(call))) return no_subscription();
    return {};
}

Result set_synchronization_point(Call& call) {
    if (!call.events.synchronise(subscription_id(call))) return no_subscription();
    return {};
}

// A handler is reachable only through its row here. The namespace in the row must agree with the
// one the handler reads its children from: pull_messages looks in ns::events, renew in
// ns::notification.
constexpr Operation operations[] = {
    {ns::events, "GetServiceCapabilities", "tev", true, get_service_capabilities},
    {ns::events, "GetEventProperties", "tev", false, get_event_properties},
    {ns::events, "CreatePullPointSubscription", "tev", false, create_pull_point_subscription},
    {ns::events, "PullMessages", "tev", false, pull_messages},
    {ns::events, "SetSynchronizationPoint", "tev", false, set_synchronization_point},
    {ns::notification, "Subscribe", "wsnt", false, subscribe},
    {ns::notification, "Renew", "wsnt", false, renew},
    {ns::notification, "Unsubscribe", "wsnt", false, unsubscribe},
};

}  // namespace

void event_capabilities(pugi::xml_node parent, const char* name) {
    auto out = add(parent, name);
    add_attributes(out, {"WSSubscriptionPolicySupport", "WSPausableSubscriptionManagerInterfaceSupport"}, "false");
    add_attribute(out, "WSPullPointSupport", "true");
    // Both maxima are the overall limits that too_many reports, not the smaller share of a single
    // owner, so one user can be refused before reaching them.
    add_attribute(out, "MaxNotificationProducers", std::to_string(Events::most_push));
    add_attribute(out, "MaxPullPoints", std::to_string(Events::most_pull_points));
    add_attribute(out, "PersistentNotificationStorage", "false");
}

std::span<const Operation> event_operations() {
    // The span refers to the static table, so it stays valid for as long as the program runs.
    return operations;
}

}  // namespace ptzd::onvif

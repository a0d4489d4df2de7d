// The Nostr event: NIP-01 serialisation and id, BIP-340 signing and
// checking, x-only keys and the JSON forms.
#include "nostr/event.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"

namespace orvanta::nostr {
namespace {

// The secret scalar 3 as 32 big-endian bytes, and the x-only public key it gives. The same pair is
// row 0 of the BIP-340 vectors below, there in upper case.
constexpr std::string_view kKey3 = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kPub3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
// NIP-19's example key pair.
constexpr std::string_view kNipKey = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

// Takes the decoded value without a check, so pass only text known to be well-formed hex, such as
// the literals here, the vector cells or an id that Sign has just filled in. Both letter cases
// occur among these.
std::string unhex(std::string_view h) { return HexDecode(h).value(); }

// Brings upper-case vector cells to the lower-case form the library writes. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which a plain char can
// hold.
std::string lowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unsigned event: id and sig stay empty. The content mixes what serialisation must escape (line
// feed, quotes, the control byte 0x01) with what it must copy as it is (a slash, a two-byte and a
// four-byte UTF-8 character). The two tags differ in length, so nothing can assume name and value
// pairs.
Event sampleEvent() {
  Event ev;
  ev.pubkey = std::string(kPub3);
  ev.created_at = 1700000000;
  ev.kind = 1;
  ev.tags = {{"t", "nostr"}, {"imeta", "url https://example.com/a.jpg", "m image/jpeg"}};
  ev.content = "hello\n\"world\" / caf\xc3\xa9 \x01 \xf0\x9f\x98\x80";
  return ev;
}

// The id is the SHA-256 of exactly these bytes, so one extra space or another way of escaping
// would give another id and break agreement with other clients. The array is 0, pubkey,
// created_at, kind, tags, content; id and sig are not part of it.
TEST(Serialize, KnownEventAndID) {
  Event ev = sampleEvent();
  EXPECT_EQ(Serialize(ev),
            "[0,\"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9\",1700000000,1,"
            "[[\"t\",\"nostr\"],[\"imeta\",\"url https://example.com/a.jpg\",\"m image/jpeg\"]],"
            "\"hello\\n\\\"world\\\" / caf\xc3\xa9 \\u0001 \xf0\x9f\x98\x80\"]");
  // SHA-256 of the text above, computed independently.
  EXPECT_EQ(ComputeID(ev), "ad378bbaeb3c43702125a14ac52452b3b1350b2ecfdd61e21192d30855f64cd3");

  // A default event fixes the empty forms: numbers are 0, missing tags are written as [] and not
  // as null, and empty content is a pair of quotes.
  Event empty;
  empty.pubkey = std::string(kPub3);
  EXPECT_EQ(Serialize(empty), "[0,\"" + std::string(kPub3) + "\",0,0,[],\"\"]");
  EXPECT_EQ(ComputeID(empty), "e37d3d8a5cd27629fd198d21819aedd901a0a84297c9d9259543e162891c72aa");
}

// Each text is used both as the only cell of the only tag and as the content, so both places must
// escape alike. For a line feed, the one byte 0x0A becomes a backslash and an n, and the whole
// text holds that pair twice.
TEST(Serialize, Escaping) {
  // content holds the raw bytes, json the escaped form without its surrounding quotes, which the
  // comparison adds.
  struct Case {
    const char* name;
    std::string content, json;
  };
  const Case kCases[] = {
      {"line feed", "\n", "\\n"},
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"carriage return", "\r", "\\r"},
      {"tab", "\t", "\\t"},
      {"backspace", "\b", "\\b"},
      {"form feed", "\f", "\\f"},
      {"NUL", std::string("\0", 1), "\\u0000"},
      {"other controls in lower-case hex", "\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
      {"slash verbatim", "a/b", "a/b"},
      {"DEL verbatim", "\x7f", "\x7f"},
      {"HTML characters verbatim", "<a href='x'>&</a>", "<a href='x'>&</a>"},
      {"U+2028 verbatim", "\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"emoji verbatim", "\xf0\x9f\x8c\x8d", "\xf0\x9f\x8c\x8d"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Event ev;
    ev.content = c.content;
    ev.tags = {{c.content}};
    EXPECT_EQ(Serialize(ev), "[0,\"\",0,0,[[\"" + c.json + "\"]],\"" + c.json + "\"]");
    // The JSON forms use the same escaping and read back to the same event.
    EXPECT_EQ(ParseEvent(ToJSON(ev)).value(), ev);
    EXPECT_EQ(ParseEvent(ToAuthJSON(ev)).value(), ev);
  }
}

// Input hex may be in either case, but the result is lower case. The second pair is row 1 of the
// BIP-340 vectors.
TEST(Keys, PublicKeyFromPrivate) {
  EXPECT_EQ(PublicKeyFromPrivate(kKey3).value(), kPub3);
  EXPECT_EQ(PublicKeyFromPrivate("B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF").value(),
            "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  // Only the length is checked for this key: 32 bytes make 64 hex digits.
  EXPECT_EQ(PublicKeyFromPrivate(kNipKey).value().size(), 64u);

  // Every bad key goes through PublicKeyFromPrivate and through Sign, and both must give the same
  // error text.
  struct Case {
    const char* name;
    std::string key, error;
  };
  // The cases show the order of the checks: hex first, then size, then range. The nsec text has 5
  // + 59 = 64 characters, so its length is fine and its first letter is what fails. 63 digits fail
  // as odd before any size is known, while 62 digits decode to 31 bytes. The range is 1 to the
  // group order minus 1, so both zero and the order itself are refused.
  const Case kCases[] = {
      {"not hex", "nsec1" + std::string(59, 'q'), "encoding/hex: invalid byte: U+006E 'n'"},
      {"odd length", std::string(63, '1'), "encoding/hex: odd length hex string"},
      {"short", std::string(62, '1'), "private key must be 32 bytes, not 31"},
      {"zero", std::string(64, '0'), "private key is out of range"},
      {"group order", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", "private key is out of range"},
      {"empty", "", "private key must be 32 bytes, not 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = PublicKeyFromPrivate(c.key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    Event ev;
    auto s = Sign(ev, c.key);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(ev, Event{});  // nothing filled on failure
  }
}

// Sign owns pubkey, id and sig and overwrites whatever they held; the caller supplies only the
// time, kind, tags and content.
TEST(Sign, FillsPubkeyIDAndSignature) {
  Event ev = sampleEvent();
  ev.pubkey = "someone else";
  ev.id = "stale";
  ASSERT_TRUE(Sign(ev, kNipKey).has_value());
  EXPECT_EQ(ev.pubkey, PublicKeyFromPrivate(kNipKey).value());
  // ComputeID reads the pubkey now in the event. This would fail if Sign hashed the event before
  // replacing "someone else", so the pubkey has to be set first.
  EXPECT_EQ(ev.id, ComputeID(ev));
  // A signature is 64 bytes, r followed by s, hence 128 digits. Comparing it with its own
  // lower-case form shows that no upper-case digit is written.
  EXPECT_EQ(ev.sig.size(), 128u);
  EXPECT_EQ(ev.sig, lowerCase(ev.sig));
  EXPECT_TRUE(CheckSignature(ev).value());

  // Fresh auxiliary randomness: the same event signs differently each time.
  Event again = ev;
  // The copy is already signed, so this also covers signing twice. The id stays the same because
  // the old signature is not part of the hashed text.
  ASSERT_TRUE(Sign(again, kNipKey).has_value());
  EXPECT_EQ(again.id, ev.id);
  EXPECT_NE(again.sig, ev.sig);
  EXPECT_TRUE(CheckSignature(again).value());
}

// JSON text has to be UTF-8, so an event with other bytes would have no serialisation that every
// client hashes alike. Sign checks the content, the tag names and the tag values, and refuses
// before it fills in anything.
TEST(Sign, RefusesTextThatIsNotUTF8) {
  struct Case {
    const char* name;
    std::string content;
    Tags tags;
    std::string error;  // empty: signs
  };
  // The bad bytes cover different ways to fail: 0xff occurs in no UTF-8 text, e2 82 is a
  // three-byte character cut after two, c0 af is an overlong slash, and ed a0 80 encodes the
  // surrogate U+D800. A bad value is reported under the name of its tag, even when an earlier tag
  // is fine. When the name itself is bad, the message does not quote it.
  const Case kCases[] = {
      {"non-ASCII UTF-8 signs", "caf\xc3\xa9 \xf0\x9f\x93\xb7", {{"alt", "\xe2\x82\xac"}}, ""},
      {"raw bytes in the content", "\xff\xfe", {}, "event content is not valid UTF-8"},
      {"a file name in an imeta entry", "caption",
       {{"imeta", "url https://m/x.jpg", "alt \xff\xfe [1x1]"}}, "event tag \"imeta\" is not valid UTF-8"},
      {"a later tag", "", {{"t", "ok"}, {"title", "cut \xe2\x82"}}, "event tag \"title\" is not valid UTF-8"},
      {"the tag name itself", "", {{"\xc0\xaf", "x"}}, "event tag name is not valid UTF-8"},
      {"a surrogate", "\xed\xa0\x80", {}, "event content is not valid UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Event ev;
    ev.kind = 1;
    ev.content = c.content;
    ev.tags = c.tags;
    Status st = Sign(ev, kKey3);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_TRUE(CheckSignature(ev).value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
    // All the refusals match kNotUTF8 although their texts differ, so a caller can recognise this
    // failure without comparing messages.
    EXPECT_TRUE(st.error().is(kNotUTF8));
    // Nothing of a signed event was filled in.
    EXPECT_EQ(ev.pubkey, "");
    EXPECT_EQ(ev.id, "");
    EXPECT_EQ(ev.sig, "");
  }
}

// With the auxiliary bytes given, signing is deterministic and can be compared exactly. These are
// the aux_rand bytes of row 2 of the BIP-340 vectors.
TEST(Sign, WithGivenAuxMatchesRawSchnorr) {
  const std::string aux = unhex("c87aa53824b4d7ae2eb035a2b5bbbccc080e76cdc6d1692c4b0b62d798e6d906");
  Event ev = sampleEvent();
  ASSERT_TRUE(detail::SignWithAux(ev, kKey3, aux).has_value());
  // The signed message is the 32 raw bytes of the id, not its 64 hex digits. The event path must
  // give the same signature as this direct call.
  auto raw = detail::SchnorrSign(unhex(ev.id), unhex(kKey3), aux);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(ev.sig, HexEncode(*raw));
  EXPECT_EQ(ev.pubkey, kPub3);
}

// CheckSignature works out the id from the other members and never looks at the id member. A true
// result therefore says nothing about ev.id; code that relies on it has to compare it with
// ComputeID.
TEST(CheckSignature, DetectsEveryChangeAndIgnoresID) {
  Event ev = sampleEvent();
  ASSERT_TRUE(Sign(ev, kNipKey).has_value());
  // Same time, kind, tags and content as ev, but signed with another key. Its pubkey and sig are
  // therefore well formed and valid together, just not when one of them is mixed with ev's
  // members.
  Event other = ev;
  ASSERT_TRUE(Sign(other, kKey3).has_value());

  // change is a plain function pointer, so the lambdas cannot capture anything; the second event
  // has to come in as a parameter.
  struct Case {
    const char* name;
    void (*change)(Event&, const Event& other);
    bool valid;
  };
  // Every altered event is still well formed, so the answer has to be a plain false and not an
  // error. Errors are kept for input that cannot be read at all, as the next test shows. Hex case
  // carries no meaning, so an upper-case signature stays valid.
  const Case kCases[] = {
      {"unchanged", [](Event&, const Event&) {}, true},
      {"id member is not read", [](Event& e, const Event&) { e.id = std::string(64, '0'); }, true},
      {"content", [](Event& e, const Event&) { e.content += " "; }, false},
      {"created_at", [](Event& e, const Event&) { e.created_at += 1; }, false},
      {"kind", [](Event& e, const Event&) { e.kind = 2; }, false},
      {"tag value", [](Event& e, const Event&) { e.tags[0][1] = "Nostr"; }, false},
      {"tag dropped", [](Event& e, const Event&) { e.tags.pop_back(); }, false},
      {"another key's pubkey", [](Event& e, const Event& o) { e.pubkey = o.pubkey; }, false},
      {"another event's sig", [](Event& e, const Event& o) { e.sig = o.sig; }, false},
      {"upper-case hex still reads", [](Event& e, const Event&) { for (char& c : e.sig) c = static_cast<char>(std::toupper(c)); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes do not add up.
    Event e = ev;
    c.change(e, other);
    auto r = CheckSignature(e);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.valid);
  }
}

// Input that cannot be a key or a signature gives an error with the reason, in contrast to the
// false of a signature that simply does not match.
TEST(CheckSignature, ErrorTexts) {
  Event ev = sampleEvent();
  ASSERT_TRUE(Sign(ev, kNipKey).has_value());
  // The x coordinate of row 5 in the vectors: it is in range, but no curve point has it.
  const std::string notOnCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // The secp256k1 field prime itself, the smallest value that is too large for an x coordinate. It
  // serves below both as a pubkey and as the r half of a signature.
  const std::string fieldSize = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";

  struct Case {
    const char* name;
    std::string pubkey, sig, error;
  };
  // Each text is cut from a valid one, so exactly one thing is wrong. Dropping two digits of the
  // pubkey leaves 62, which is 31 bytes; dropping one digit of the signature leaves 127, an odd
  // count; adding 00 makes 130, which is 65 bytes. An empty signature is valid hex of zero bytes,
  // so it fails by size. Digits 0 to 63 are r and the rest is s, which is why substr splits at 64.
  const Case kCases[] = {
      {"pubkey not hex", "zz" + ev.pubkey.substr(2), ev.sig,
       "event pubkey 'zz" + ev.pubkey.substr(2) + "' is invalid hex: encoding/hex: invalid byte: U+007A 'z'"},
      {"pubkey short", ev.pubkey.substr(2), ev.sig,
       "event has invalid pubkey '" + ev.pubkey.substr(2) + "': bad pubkey byte string size (want 32, have 31)"},
      {"pubkey not on the curve", notOnCurve, ev.sig,
       "event has invalid pubkey '" + notOnCurve + "': invalid public key: x coordinate " + notOnCurve +
           " is not on the secp256k1 curve"},
      {"pubkey is the field size", fieldSize, ev.sig,
       "event has invalid pubkey '" + fieldSize + "': invalid public key: x >= field prime"},
      {"sig odd length", ev.pubkey, ev.sig.substr(1),
       "signature '" + ev.sig.substr(1) + "' is invalid hex: encoding/hex: odd length hex string"},
      {"sig empty", ev.pubkey, "", "failed to parse signature: malformed signature: too short: 0 < 64"},
      {"sig long", ev.pubkey, ev.sig + "00", "failed to parse signature: malformed signature: too long: 65 > 64"},
      {"r is the field size", ev.pubkey, fieldSize + ev.sig.substr(64),
       "failed to parse signature: invalid signature: r >= field prime"},
      {"s is the group order", ev.pubkey,
       ev.sig.substr(0, 64) + "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "failed to parse signature: invalid signature: s >= group order"},
      // The pubkey is checked before the signature.
      {"both bad", "", "x", "event has invalid pubkey '': bad pubkey byte string size (want 32, have 0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Event e = ev;
    e.pubkey = c.pubkey;
    e.sig = c.sig;
    auto r = CheckSignature(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The BIP-340 test vectors (index, secret key, public key, aux_rand, message,
// signature, verification result, comment) of the final, even-y version of
// the proposal, which libsecp256k1 and every Nostr client implement. The
// earlier square-y draft has other signatures for the same keys.
constexpr std::string_view kBIP340Vectors = R"(
0,0000000000000000000000000000000000000000000000000000000000000003,F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9,0000000000000000000000000000000000000000000000000000000000000000,0000000000000000000000000000000000000000000000000000000000000000,E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0,TRUE,
1,B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,0000000000000000000000000000000000000000000000000000000000000001,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A,TRUE,
2,C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9,DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8,C87AA53824B4D7AE2EB035A2B5BBBCCC080E76CDC6D1692C4B0B62D798E6D906,7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C,5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7,TRUE,
3,0B432B2677937381AEF05BB02A66ECD012773062CF3FA2549E44F58ED2401710,25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF,7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3,TRUE,test fails if msg is reduced modulo p or n
4,,D69C3509BB99E412E68B0FE8544E72837DFA30746D8BE2AA65975F29D22DC7B9,,4DF3C3F68FCC83B27E9D42C90431A72499F17875C81A599B566C9889B9696703,00000000000000000000003B78CE563F89A0ED9414F5AA28AD0D96D6795F9C6376AFB1548AF603B3EB45C9F8207DEE1060CB71C04E80F593060B07D28308D7F4,TRUE,
5,,EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,public key not on the curve
6,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A14602975563CC27944640AC607CD107AE10923D9EF7A73C643E166BE5EBEAFA34B1AC553E2,FALSE,has_even_y(R) is false
7,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,1FA62E331EDBC21C394792D2AB1100A7B432B013DF3F6FF4F99FCB33E0E1515F28890B3EDB6E7189B630448B515CE4F8622A954CFE545735AAEA5134FCCDB2BD,FALSE,negated message
8,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769961764B3AA9B2FFCB6EF947B6887A226E8D7C93E00C5ED0C1834FF0D0C2E6DA6,FALSE,negated s value
9,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,0000000000000000000000000000000000000000000000000000000000000000123DDA8328AF9C23A94C1FEECFD123BA4FB73476F0D594DCB65C6425BD186051,FALSE,sG - eP is infinite (x(inf) as 0)
10,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,00000000000000000000000000000000000000000000000000000000000000017615FBAF5AE28864013C099742DEADB4DBA87F11AC6754F93780D5A1837CF197,FALSE,sG - eP is infinite (x(inf) as 1)
11,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,4A298DACAE57395A15D0795DDBFD1DCB564DA82B0F269BC70A74F8220429BA1D69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,sig[0:32] is not an X coordinate on the curve
12,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,sig[0:32] is equal to field size
13,,DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141,FALSE,sig[32:64] is equal to curve order
14,,FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30,,243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89,6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B,FALSE,public key exceeds the field size
)";

// Runs the raw signer and verifier on the table, below the event layer, with message, keys and
// signature as bytes.
TEST(BIP340, TestVectors) {
  std::stringstream in{std::string(kBIP340Vectors)};
  int rows = 0;
  for (std::string line; std::getline(in, line);) {
    // The raw string begins with a line break, so the first line read is empty.
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Stops at seven cells, so a trailing comment is never read. Two commas in a row give an empty
    // cell and not a missing one: row 4 starts with "4,,", which leaves f[1] empty and keeps the
    // later columns in place.
    for (std::string cell; f.size() < 7 && std::getline(ss, cell, ',');) f.push_back(cell);
    // Has to come before the references below, which index up to f[6].
    ASSERT_EQ(f.size(), 7u) << line;
    const std::string &index = f[0], &secret = f[1], &pub = f[2], &aux = f[3], &msg = f[4], &sig = f[5];
    const bool expected = f[6] == "TRUE";
    SCOPED_TRACE("vector " + index);
    ++rows;

    // Rows 0 to 3 carry a secret key and are derived, signed and verified. The others have none
    // and are only verified.
    if (!secret.empty()) {
      EXPECT_EQ(PublicKeyFromPrivate(secret).value(), lowerCase(pub));
      // The row's own aux_rand makes the signature reproducible, so it is compared digit for digit
      // and not just verified.
      auto made = detail::SchnorrSign(unhex(msg), unhex(secret), unhex(aux));
      ASSERT_TRUE(made.has_value()) << made.error().text();
      EXPECT_EQ(HexEncode(*made), lowerCase(sig));
    }
    // The raw verifier answers false even for a key off the curve or an r or s out of range (rows
    // 5, 12, 13 and 14), where CheckSignature reports such values as errors.
    EXPECT_EQ(detail::SchnorrVerify(unhex(msg), unhex(pub), unhex(sig)), expected);

  }
  // Rows 0 to 14 make 15. Without this count a table that was cut short or not split properly
  // would pass unnoticed.
  EXPECT_EQ(rows, 15);
}

TEST(ParseEvent, ReadsMembersInAnyOrder) {
  Event ev = sampleEvent();
  ASSERT_TRUE(Sign(ev, kNipKey).has_value());
  EXPECT_EQ(ParseEvent(ToJSON(ev)).value(), ev);
  EXPECT_EQ(ParseEvent(ToAuthJSON(ev)).value(), ev);

  // Parsing checks only JSON types. "s", "p" and "i" are no hex at all and a negative time is
  // kept, so a parsed event still needs CheckSignature. The unknown member "extra" is skipped with
  // its nested value, and an empty tag survives as an empty list.
  auto shuffled = ParseEvent(R"({"sig":"s","content":"c","tags":[["a","b"],[]],"kind":7,"created_at":-5,)"
                             R"("pubkey":"p","id":"i","extra":{"x":[1]}})");
  ASSERT_TRUE(shuffled.has_value()) << shuffled.error().text();
  EXPECT_EQ(shuffled->id, "i");
  EXPECT_EQ(shuffled->pubkey, "p");
  EXPECT_EQ(shuffled->created_at, -5);
  EXPECT_EQ(shuffled->kind, 7);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(shuffled->tags, (Tags{{"a", "b"}, {}}));
  EXPECT_EQ(shuffled->content, "c");
  EXPECT_EQ(shuffled->sig, "s");

  // Missing, null and empty tags read alike, and all are written back as []. Members that were
  // absent are written with their defaults.
  for (const char* text : {R"({"kind":1})", R"({"kind":1,"tags":null})", R"({"kind":1,"tags":[]})"}) {
    SCOPED_TRACE(text);
    auto r = ParseEvent(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->tags.empty());
    EXPECT_EQ(ToJSON(*r), R"({"id":"","pubkey":"","created_at":0,"kind":1,"tags":[],"content":"","sig":""})");
  }
}

TEST(ParseEvent, Failures) {
  struct Case {
    const char* name;
    std::string json, error;
  };
  // A wrong type is reported at the level where it occurs: an object in place of the tag list
  // names [][]string, a text in place of one tag names []string, and a number inside a tag names
  // string. Number errors repeat the number as it was written; 18446744073709551615 is 2^64 - 1,
  // beyond int64. A top-level array has no field to name.
  const Case kCases[] = {
      {"kind as text", R"({"kind":"1"})", "json: cannot unmarshal string into field Event.kind of type int"},
      {"fractional created_at", R"({"created_at":1.5})",
       "json: cannot unmarshal number 1.5 into field Event.created_at of type int64"},
      {"created_at too large", R"({"created_at":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Event.created_at of type int64"},
      {"content as number", R"({"content":5})", "json: cannot unmarshal number 5 into field Event.content of type string"},
      {"tags as object", R"({"tags":{}})", "json: cannot unmarshal object into field Event.tags of type [][]string"},
      {"flat tags", R"({"tags":["t","x"]})", "json: cannot unmarshal string into field Event.tags of type []string"},
      {"number in a tag", R"({"tags":[["t",1]]})", "json: cannot unmarshal number 1 into field Event.tags of type string"},
      {"sig as bool", R"({"sig":true})", "json: cannot unmarshal bool into field Event.sig of type string"},
      {"array", "[]", "json: cannot unmarshal array into value of type Event"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseEvent(c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Broken syntax is a different failure from a wrong type. Only the prefix is compared. Text
  // after a complete object counts as broken too.
  for (const char* text : {"", "{", "{\"kind\":1}x", "not json"}) {
    SCOPED_TRACE(text);
    auto r = ParseEvent(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("invalid JSON: ")) << r.error().text();
  }
}

// ParseEvent reads plain texts without a JSON document; whatever it reads
// that way, and whatever it leaves to the document, must come out as the
// document reads it: the same event or the same error text.
TEST(ParseEvent, QuickReadingAgreesWithTheDocument) {
  Event signed_ = sampleEvent();
  ASSERT_TRUE(Sign(signed_, kNipKey).has_value());
  // No expected results are listed: the document reader is the reference, so a new text can be
  // added without one. The numbers sit on both sides of the int64 and 32-bit limits, such as
  // 2147483647 and 2147483648. The last entry has bytes right beside the special ones: space
  // (0x20) follows the controls, ! and # surround the quote (0x22), and [ and ] surround the
  // backslash (0x5c). A scan that is off by one would stop at them.
  const std::string kTexts[] = {
      ToJSON(signed_),
      ToAuthJSON(signed_),
      "{}",
      " \t\r\n{ \"kind\" : 1 , \"tags\" : [ [ \"a\" , \"b\" ] , [ ] ] }\n",
      R"({"content":"a\"b\\c\/d\b\f\n\r\te"})",
      R"({"content":"\u00e9\u0000"})",
      "{\"content\":\"caf\xc3\xa9\"}",
      "{\"content\":\"bad \xff utf-8\"}",
      "{\"content\":\"raw\ncontrol\"}",
      R"({"content":"bad escape \x"})",
      R"({"kind":1,"kind":2})",
      R"({"KIND":1})",
      R"({"extra":[1,{"x":null}],"kind":1})",
      R"({"kind":null,"tags":null,"content":null})",
      R"({"created_at":-0})",
      R"({"created_at":9223372036854775807})",
      R"({"created_at":9223372036854775808})",
      R"({"created_at":-9223372036854775808})",
      R"({"created_at":-9223372036854775809})",
      R"({"created_at":12345678901234567890123})",
      R"({"created_at":01})",
      R"({"created_at":1.0})",
      R"({"created_at":1e3})",
      R"({"created_at":-})",
      R"({"kind":2147483647})",
      R"({"kind":2147483648})",
      R"({"kind":-2147483648})",
      R"({"kind":-2147483649})",
      R"({"tags":[["a"],"b"]})",
      R"({"tags":[["a",]]})",
      R"({"tags":[["a"],]})",
      R"({"kind":1,})",
      R"({"kind":1}{)",
      R"({"kind":1} x)",
      R"({"kind" 1})",
      R"([{"kind":1}])",
      "null",
      "",
      R"({"content":"unterminated)",
      // Long enough that the scanner reads whole words before the byte that stops it.
      "{\"content\":\"" + std::string(21, 'x') + "\xc3\xa9" + std::string(9, 'y') + "\"}",
      "{\"content\":\"" + std::string(21, 'x') + "\x01" + std::string(9, 'y') + "\"}",
      "{\"content\":\"" + std::string(13, 'x') + "\\n\\\"" + std::string(16, 'y') + "\"}",
      "{\"content\":\"" + std::string(31, 'x') + "\x7f~ !#[]" + "\"}",
  };
  for (const auto& text : kTexts) {
    SCOPED_TRACE(text);
    auto quick = ParseEvent(text);
    auto document = detail::ParseEventDocument(text);
    // Must hold before either result is read: the branches below take the value or the error from
    // both sides.
    ASSERT_EQ(quick.has_value(), document.has_value());
    if (quick) {
      EXPECT_EQ(*quick, *document);
    } else {
      EXPECT_EQ(quick.error().text(), document.error().text());
    }
  }
}

// The two forms differ only in where kind stands: fourth in ToJSON, first in ToAuthJSON, with the
// other members in the same order. The &, < and > of the URL stay as they are, and no spaces are
// added.
TEST(JSONForms, MemberOrder) {
  Event ev;
  ev.id = "i";
  ev.pubkey = "p";
  ev.created_at = 3;
  ev.kind = 24242;
  ev.tags = {{"t", "upload"}, {"u", "https://x/?a=1&b=<2>"}};
  ev.content = "";
  ev.sig = "s";
  EXPECT_EQ(ToJSON(ev),
            R"({"id":"i","pubkey":"p","created_at":3,"kind":24242,"tags":[["t","upload"],["u","https://x/?a=1&b=<2>"]],"content":"","sig":"s"})");
  EXPECT_EQ(ToAuthJSON(ev),
            R"({"kind":24242,"id":"i","pubkey":"p","created_at":3,"tags":[["t","upload"],["u","https://x/?a=1&b=<2>"]],"content":"","sig":"s"})");
}

}  // namespace
}  // namespace orvanta::nostr

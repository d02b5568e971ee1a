/*
 * Checks SrpInteger, the signed big-integer type behind Cognito SRP sign-in, and the client built
 * on it. SrpInteger converts to and from hex and to two's-complement bytes, and reduces into a
 * modulus. The vector test fixes the client secret so its public value A is reproducible. From
 * there it follows the whole chain: the padded byte forms of A and the salt, the scrambler u from
 * A and B, the HKDF key from user, password, B and salt, and the claim signature computed from
 * that key. Separate tests pin the claim timestamp text, the pool-name split and the refusal of
 * forged or malformed challenges.
 */
#include "cloud/aws/cognito_srp.h"

#include "core/error.h"
#include "core/hex.h"
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kelvara;
using namespace std::chrono;

namespace {

// The part after the underscore is the pool name passed explicitly to passwordClaimSignature in
// the vector test.
constexpr const char* kUserPoolId = "eu-north-1_AbCdEf123";

// Produced once with a reference client library of the identity service, with fixed secrets a and
// fixed challenges; chosen so that A, B and the salt need the extra 00 byte, have odd-length hex,
// a short A, a negative salt and a B smaller than k·g^x.
constexpr const char* kVectors = R"json(
[
{"name": "top bit set in A, B and salt",
 "a": "1e7441f2f81a49478ba42960d46ce8979da2fb9876e48da95a8c7dd502cb797fb96c8233c367a5fb83666b20ce0fc35da21d42992951928a6e551b79b0f50b8cac0c62022a4ad4433d9a6e02c83d2c995ad362f112c5526d0c538bed65a48f993c8652041864dc73a254cf5e4ff28c70f7c26f0d1b248d882c6d06797f85bb62",
 "A": "ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "B": "c6bacc30b511f233791478f2acde42a211e5572b02ef79245a5f1a17e12fa6853bea9bb0bfeca788275706fe87a946dc6b343b5419c887eff934b6618bd4920b94590625fbabfd56613954bde1ec1c7f7e5caf0517bb2b7f5d6cd9477465d25065fe0db09628db916d1d35d8eaf0efa2dbd066a61b6c5d4b2d5d4aabc1eb6db05f45f1a936f436c6cf0f6492838fdd995ba8bd7a9e10dcb5e52c9516bdbdb1395ca9fb7cc4ffd01e5060aa62ae7c33617cb1ba9b7067979ac51d1e2d5d4a22286de78a99dc52a77260d1f7daf01ec106a498679044ef64a018dda2e17bcf5a2dc538f4bfb27980570107986e987bdaeb31d2dc2fa42479000ffd9d5e5cc4792cc01d972e1c794d647edb2987950cff8210d56e349ce46b80bc3e4ba861c85b99a6fe086d705544ab01ef3f0294f558f3e4f7bf7d941db42a9129d6177891c9876b6f0b6bac2facb6af7e247a6bb4002be6d25f81f7110a454da05b07ab0f71fef59eaffd3b15a3f849ed17f9b224276b1c2a23b0f13e26b2db86fb7ab3ef30",
 "salt": "f8df7fca41372b56535e7e9fe1f2a944",
 "userIdForSrp": "7f4c2a1e-90b3-4d6e-a5f1-2b3c4d5e6f70",
 "password": "Correct Horse 9!",
 "secretBlock": "oxOWVv3RKzwcJgwbfC0cPA7TrvQXth5Cjt9hjQVy9QSQiNY30pFtmnRqg9sNke2y8vQcOi4pFUiCoGpwiTUNTDRQJEajdE0yYCrynLu3fKdcKWPsTYAbmK8ScNwlZc6+",
 "timestamp": "Tue Dec 1 09:05:07 UTC 2026",
 "u": "ac18ea31d3a9beb7d038d5b12250286c9d4c1de320f5a553b991a802cd8c2ff8",
 "paddedA": "00ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "paddedSalt": "00f8df7fca41372b56535e7e9fe1f2a944",
 "hkdf": "bdbb83c7cfa05290a86eb6d5e211001e",
 "signature": "yd/ATav4lOXKb7ERLQamPcQVTMTWxAeBOCIQJPsaGQg="},
{"name": "odd-length A and B hex",
 "a": "264811bf72c1d89f630562f6c6af9436180adde6bd4471d3479800f10a2f6272ca1c50a8b79b323a243ae1c6b852f5184b9bb6ff9c93fd92d7a896902cbac61ef4d4045a77df55b0fc1dd0499d3a14455214aff19c9ba3ee0db6a20272c51402200f96f0be9c090a02d94c4253f1fe5b9550802be4ea9d9f48f79170bad25646",
 "A": "d970cc06f937a514047b798d32d2deb343e9d9e8e39e287aee78c02a3389d987039f2410b90d7e492d0247b88fb0da3935efcf402ed84e7361a670a6880981e0bbc5212d4f5509b4e77b3644d4a783a21f41f76e34fa52f5c8174be307e38d96c63c5b763df0e4ee5e473dcdc7e558e6af032d98752bdd923aff39ce52ca3299701abd46aebf6e5b2926f24c421c3eac864e6667bb738b430abb025f448bfed829b4619571c7682e60036fa1abf661fc76e308255962d1c8e70f1e916a6188e79f3ab420e108bdc3abe8ef70d81eff5a9fe118870b049dee788abffbd500116aa80d2ff694c4965482588a3aa368d7908cd2be88512ac848a82d5049ca07733814d5490f7f4f382a7d9683acdfcd27fe8cf9bb87ef497c2d42f7941da40df0e8f6cf5329779b6c87c1dc2d9ebd12bf1113a04c923d886fcad0f71a9f68d876804c615969dbecc5b03e36a1f181273342e162401070c48a2afec8e2b9a8eab2758873d1eed4ffd209ffe4176d79ed0e04b4c104a9b65ccbaaf97f9e0fd507712",
 "B": "7f101bc19aefb921ba412e394693e17e4c57f1a2c0d6ced4f126e952cc32d97d09de6435e0b30d4f0d30835a9392a6f540054edd291b1f8e545429835c3618bbac33052dfee1c08313771dda50915d3c1f1d47d1f0869f23c48f2a5d4f49bcaa16565facb172f3da6aa61ac10b649cfc3958d6858113b635f7824deb010a238887bf0ad77b999b181ac636344293e7646f03aca7e76295e52841019c769d463409e55f55ee539a1be474655a3c66a809041548ad443b34c77fd2a40893da19c2149b5f08562e0efcb58a3405cfd2bf326b40d3704f501976d5818ff1daba10549c435a06b6156fb497a4221c236f14507752167eaa59e7263e0e169fba74d3cf87dc580b99ad9b4521975d8aa74170ff55d1cfa0fbac5b62c2b7b0416562d8e9484117c3953b549230946b57a20c7c6e182f60b3478bc9c462081e88aadb49f0c6192f2a7d97a82ba35592fc74e50d90a50451ac9ca0ae880bff6b9a2d869063f5901a23bc6c05d5d1b008d856c35f0084bd5a717abea319eeb065ddf73ed",
 "salt": "3e783c0f7ad4aa05804268ef7a4f2bf",
 "userIdForSrp": "7f4c2a1e-90b3-4d6e-a5f1-2b3c4d5e6f70",
 "password": "pässwörd",
 "secretBlock": "oxOWVv3RKzwcJgwbfC0cPA7TrvQXth5Cjt9hjQVy9QSQiNY30pFtmnRqg9sNke2y8vQcOi4pFUiCoGpwiTUNTDRQJEajdE0yYCrynLu3fKdcKWPsTYAbmK8ScNwlZc6+",
 "timestamp": "Sat Jan 9 23:59:59 UTC 2027",
 "u": "553048db5acddf2f9b98d2d2f2f3995c5634161515e35dc9eb3204b5cf1f8730",
 "paddedA": "0d970cc06f937a514047b798d32d2deb343e9d9e8e39e287aee78c02a3389d987039f2410b90d7e492d0247b88fb0da3935efcf402ed84e7361a670a6880981e0bbc5212d4f5509b4e77b3644d4a783a21f41f76e34fa52f5c8174be307e38d96c63c5b763df0e4ee5e473dcdc7e558e6af032d98752bdd923aff39ce52ca3299701abd46aebf6e5b2926f24c421c3eac864e6667bb738b430abb025f448bfed829b4619571c7682e60036fa1abf661fc76e308255962d1c8e70f1e916a6188e79f3ab420e108bdc3abe8ef70d81eff5a9fe118870b049dee788abffbd500116aa80d2ff694c4965482588a3aa368d7908cd2be88512ac848a82d5049ca07733814d5490f7f4f382a7d9683acdfcd27fe8cf9bb87ef497c2d42f7941da40df0e8f6cf5329779b6c87c1dc2d9ebd12bf1113a04c923d886fcad0f71a9f68d876804c615969dbecc5b03e36a1f181273342e162401070c48a2afec8e2b9a8eab2758873d1eed4ffd209ffe4176d79ed0e04b4c104a9b65ccbaaf97f9e0fd507712",
 "paddedSalt": "03e783c0f7ad4aa05804268ef7a4f2bf",
 "hkdf": "e0e68b363e475e3407bca5ef503d11b0",
 "signature": "q+D+iYksIm+uh2EaAQbqqaHz90UhtpMnANvzKIp/oSQ="},
{"name": "short A",
 "a": "0b54e6949fcd967a0bab2ccfce18eae798b58ba135d5bd1c0c07ddceca870884434b02b6c4254ca6833667200f216ebd69fae4eb73e033a55d22c94eefc659481eaa055b9077d26bd3d76af9228e3cb2e722ba3bcf5c1598dcb121def8156c2c7f0db8a2919b09074d9a09e3302a0ddb5d593277ce898550e4d72443de941978",
 "A": "8742832faceedc5760d3746a494c0dae1119b055c2b6f30e29b19e88c8d423c0d72d3fd4109a7274dd7b882d79cb802663b7c5bb24827b8bdbc0a907b572e2441b3b48723753d524ce1c1268d261dab0fe6e3517016a8cff761058e0fd6301b757fe80d2f608dc2b3947a9b34337b7c9beaa16ffa1dbc1983e347f8f6cc101cc1fd08c48aa7dcfddb9298a9b1cae148328c05130c784c6b5dd6be128fd630797c626286c662fb7ddc9b3a9f34d2e301c99607a407f83665391893f665a2fab300631eacff15bb8d0e1dbc64c312b45cd6d04377a6209098f4363ca6b78a2be2af3b41fd18b4d56a46a60449b0f5bf8d720aaa84e872d0cdf1221d9b48c438bf18a095b07023d84a9b9afa4eb40d558bd3bccebc75a850ef44c93fb70f6cfcf5da61cc4c0ef9c0e7270f08763014ba96fbcef5a59d68e30d4af80e56ada5faae52f62ea09bc4acac1d22d8df303ea2522a0cfdda319ea40f00e499834743ee5ece25366148a666a88d5edd019d41eaf6aec508ff3d7c6b549accba24f0061a5",
 "B": "c6bacc30b511f233791478f2acde42a211e5572b02ef79245a5f1a17e12fa6853bea9bb0bfeca788275706fe87a946dc6b343b5419c887eff934b6618bd4920b94590625fbabfd56613954bde1ec1c7f7e5caf0517bb2b7f5d6cd9477465d25065fe0db09628db916d1d35d8eaf0efa2dbd066a61b6c5d4b2d5d4aabc1eb6db05f45f1a936f436c6cf0f6492838fdd995ba8bd7a9e10dcb5e52c9516bdbdb1395ca9fb7cc4ffd01e5060aa62ae7c33617cb1ba9b7067979ac51d1e2d5d4a22286de78a99dc52a77260d1f7daf01ec106a498679044ef64a018dda2e17bcf5a2dc538f4bfb27980570107986e987bdaeb31d2dc2fa42479000ffd9d5e5cc4792cc01d972e1c794d647edb2987950cff8210d56e349ce46b80bc3e4ba861c85b99a6fe086d705544ab01ef3f0294f558f3e4f7bf7d941db42a9129d6177891c9876b6f0b6bac2facb6af7e247a6bb4002be6d25f81f7110a454da05b07ab0f71fef59eaffd3b15a3f849ed17f9b224276b1c2a23b0f13e26b2db86fb7ab3ef30",
 "salt": "472a995f20eecf5b34455ebf9313dcfc",
 "userIdForSrp": "user@example.com",
 "password": " blanks kept ",
 "secretBlock": "oxOWVv3RKzwcJgwbfC0cPA7TrvQXth5Cjt9hjQVy9QSQiNY30pFtmnRqg9sNke2y8vQcOi4pFUiCoGpwiTUNTDRQJEajdE0yYCrynLu3fKdcKWPsTYAbmK8ScNwlZc6+",
 "timestamp": "Wed Mar 4 00:00:00 UTC 2026",
 "u": "48598d6ffc0bbe69a8affd853f2045291820673b8be1a26888e0d2c1ded747d8",
 "paddedA": "008742832faceedc5760d3746a494c0dae1119b055c2b6f30e29b19e88c8d423c0d72d3fd4109a7274dd7b882d79cb802663b7c5bb24827b8bdbc0a907b572e2441b3b48723753d524ce1c1268d261dab0fe6e3517016a8cff761058e0fd6301b757fe80d2f608dc2b3947a9b34337b7c9beaa16ffa1dbc1983e347f8f6cc101cc1fd08c48aa7dcfddb9298a9b1cae148328c05130c784c6b5dd6be128fd630797c626286c662fb7ddc9b3a9f34d2e301c99607a407f83665391893f665a2fab300631eacff15bb8d0e1dbc64c312b45cd6d04377a6209098f4363ca6b78a2be2af3b41fd18b4d56a46a60449b0f5bf8d720aaa84e872d0cdf1221d9b48c438bf18a095b07023d84a9b9afa4eb40d558bd3bccebc75a850ef44c93fb70f6cfcf5da61cc4c0ef9c0e7270f08763014ba96fbcef5a59d68e30d4af80e56ada5faae52f62ea09bc4acac1d22d8df303ea2522a0cfdda319ea40f00e499834743ee5ece25366148a666a88d5edd019d41eaf6aec508ff3d7c6b549accba24f0061a5",
 "paddedSalt": "472a995f20eecf5b34455ebf9313dcfc",
 "hkdf": "8e2568994fecb9fea7c0b6c071c72d58",
 "signature": "rZ6IiO3Hc7Zu0QHwyPC0LtxORX5KMLmrLUyzmPyABgo="},
{"name": "negative salt",
 "a": "1e7441f2f81a49478ba42960d46ce8979da2fb9876e48da95a8c7dd502cb797fb96c8233c367a5fb83666b20ce0fc35da21d42992951928a6e551b79b0f50b8cac0c62022a4ad4433d9a6e02c83d2c995ad362f112c5526d0c538bed65a48f993c8652041864dc73a254cf5e4ff28c70f7c26f0d1b248d882c6d06797f85bb62",
 "A": "ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "B": "7f101bc19aefb921ba412e394693e17e4c57f1a2c0d6ced4f126e952cc32d97d09de6435e0b30d4f0d30835a9392a6f540054edd291b1f8e545429835c3618bbac33052dfee1c08313771dda50915d3c1f1d47d1f0869f23c48f2a5d4f49bcaa16565facb172f3da6aa61ac10b649cfc3958d6858113b635f7824deb010a238887bf0ad77b999b181ac636344293e7646f03aca7e76295e52841019c769d463409e55f55ee539a1be474655a3c66a809041548ad443b34c77fd2a40893da19c2149b5f08562e0efcb58a3405cfd2bf326b40d3704f501976d5818ff1daba10549c435a06b6156fb497a4221c236f14507752167eaa59e7263e0e169fba74d3cf87dc580b99ad9b4521975d8aa74170ff55d1cfa0fbac5b62c2b7b0416562d8e9484117c3953b549230946b57a20c7c6e182f60b3478bc9c462081e88aadb49f0c6192f2a7d97a82ba35592fc74e50d90a50451ac9ca0ae880bff6b9a2d869063f5901a23bc6c05d5d1b008d856c35f0084bd5a717abea319eeb065ddf73ed",
 "salt": "-a89067e766747d56aeae64046323025a",
 "userIdForSrp": "7f4c2a1e-90b3-4d6e-a5f1-2b3c4d5e6f70",
 "password": "pw",
 "secretBlock": "oxOWVv3RKzwcJgwbfC0cPA7TrvQXth5Cjt9hjQVy9QSQiNY30pFtmnRqg9sNke2y8vQcOi4pFUiCoGpwiTUNTDRQJEajdE0yYCrynLu3fKdcKWPsTYAbmK8ScNwlZc6+",
 "timestamp": "Mon Feb 15 12:30:45 UTC 2027",
 "u": "c5c8d60ad31615faf9005bc96b6c9e9a5752ba2174429e7f101f544ebea4361a",
 "paddedA": "00ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "paddedSalt": "ff576f9818998b82a951519bfb9cdcfda6",
 "hkdf": "c630c06c292bb72d5020aae565b25388",
 "signature": "S8vLEWTPEQ9dvItkyJI9sZswc7D2IqLbs+Axr89jHoc="},
{"name": "small B below k*g^x",
 "a": "1e7441f2f81a49478ba42960d46ce8979da2fb9876e48da95a8c7dd502cb797fb96c8233c367a5fb83666b20ce0fc35da21d42992951928a6e551b79b0f50b8cac0c62022a4ad4433d9a6e02c83d2c995ad362f112c5526d0c538bed65a48f993c8652041864dc73a254cf5e4ff28c70f7c26f0d1b248d882c6d06797f85bb62",
 "A": "ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "B": "1ee7d15943efc01af",
 "salt": "00abde86cca6dd0cc69922c090513c55",
 "userIdForSrp": "7f4c2a1e-90b3-4d6e-a5f1-2b3c4d5e6f70",
 "password": "x",
 "secretBlock": "oxOWVv3RKzwcJgwbfC0cPA7TrvQXth5Cjt9hjQVy9QSQiNY30pFtmnRqg9sNke2y8vQcOi4pFUiCoGpwiTUNTDRQJEajdE0yYCrynLu3fKdcKWPsTYAbmK8ScNwlZc6+",
 "timestamp": "Thu Oct 1 01:02:03 UTC 2026",
 "u": "22785be006e24dba048a8f690de711f45aed64e013f16404d704f16393ffd2bb",
 "paddedA": "00ed6a238fd83706d9d13a8b2658ae126cdc0af354d2df6c5b82b2db29ade5ba45c63b2347e348914f0adc7d4be6c7dc34a0fd5ef0c309a1b10dd889d84d125551cf1c24c17233b112a3f80cebda6692212f8fa0d095aa795a4c43a4f5b57cf54604cfb4709e5c1d71d084fa04e9d1319f57819517b6c186e3e168ebc576b6d46aebe60f81454edf4224e39a85d9c28c08bc4d96212720cbf698d99e32b8f4d6db753ccc9282996c940ab6b465ac6accbd67f18d2803a186ccd725db76a959b002bb155fe75897d2a4d769bcd0fffc81f899acba2c36c3e6ab50ca57aa7e158b9eb7c56717142a5eda64a870490ffcf0953547c755bcde3d8b87f287a7fac788f5dca36471229d8f58eb4de8e263f24a4103530e5e50f4313caa40d0d3f36e2c3feeb4e9e96be31776f521a16e0e7344757d829d85ec818bf724ee7c527e8a395d1e97be7164c166cf8d4692fad9fd678488e777fd1da5993e524a54d14d1deb5f5fab3a4b68b427d7979dc0b4f32edb3fdac1701722752392239eb409f06b5778",
 "paddedSalt": "00abde86cca6dd0cc69922c090513c55",
 "hkdf": "854545e993eb4a79c560e7401388c696",
 "signature": "3v5jOJQIni5rvniDnbXga0KS4fR8yOF8QF9j2v7g98A="}
]
)json";

// Parses the embedded vectors afresh on every call. Each entry holds the fixed secret a, the
// expected A, the server's B, salt and secret block (base64), the inputs to sign, and every
// expected intermediate and final value.
Json vectors() {
    return parseJson(kVectors, "SRP vectors");
}

// Callers pass only well-formed instants, some with fractional seconds.
UtcTime parseUtc(const char* text) {
    return *parseIso8601(text);
}

} // namespace

// toSignedBytes gives minimal big-endian two's complement. A positive value whose top bit is set
// gains a leading 00: "ec" gives "00ec". A negative value is sign-extended only when needed: -0x14
// is 256 - 20 = 0xec in one byte, but -0xec is below -128, so it takes two bytes, 0x10000 - 0xec =
// 0xff14. -0x80 still fits in one byte as "80"; -0x81 needs "ff7f". Leading zeros are dropped and
// an odd digit count is filled to a whole byte: "00000abc" gives "0abc".
TEST(SrpInteger, encodesLikeTwosComplementByteArrays) {
    struct Case {
        const char* hex;
        const char* encoded;
    };
    const Case cases[] = {
        {"0", "00"},     {"14", "14"},  {"-ec", "ff14"},      {"-c8", "ff38"},   {"-14", "ec"},
        {"ec", "00ec"},  {"-38", "c8"}, {"c8", "00c8"},       {"-80", "80"},     {"80", "0080"},
        {"-81", "ff7f"}, {"7f", "7f"},  {"00000abc", "0abc"}, {"-8000", "8000"}, {"ABC", "0abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // hexBytes renders the byte array as lowercase hex so it compares directly with the
        // expected text.
        EXPECT_EQ(hexBytes(SrpInteger::fromHex(c.hex).toSignedBytes()), c.encoded);
    }
}

// toHex drops leading zeros, writes lowercase, prefixes a negative value with "-", and prints zero
// as "0". Parsing accepts either case but nothing else: an empty string, a bare sign, a 0x prefix,
// trailing space, a non-hex digit or a doubled sign each throw FormatError.
TEST(SrpInteger, hexTextIsMinimalLowerCaseAndParsingIsStrict) {
    EXPECT_EQ(SrpInteger::fromHex("000A0b").toHex(), "a0b");
    EXPECT_EQ(SrpInteger::fromHex("-0f").toHex(), "-f");
    EXPECT_EQ(SrpInteger::fromHex("0").toHex(), "0");
    for (const char* bad : {"", "-", "0x12", "12 ", "1g", "--1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(SrpInteger::fromHex(bad), FormatError);
    }
}

// mod always lands in [0, modulus) even for a negative input: -1 gives 6, and -0xe, which is -14,
// gives 0. modPow applies the same rule: (-3)^2 = 9, which reduces to 2.
TEST(SrpInteger, reducesNegativeValuesIntoTheModulus) {
    const SrpInteger modulus(7);
    EXPECT_EQ(SrpInteger::fromHex("-1").mod(modulus).toHex(), "6");
    EXPECT_EQ(SrpInteger::fromHex("-e").mod(modulus).toHex(), "0");
    EXPECT_EQ(SrpInteger::fromHex("-3").modPow(SrpInteger(2), modulus).toHex(), "2");
}

// Pins the multiplier k that every key derivation uses; any change in how it is computed from the
// group shows up here before it breaks the vectors.
TEST(CognitoSrp, multiplierIsTheHashOfTheUnpaddedGroup) {
    EXPECT_EQ(cognito_srp::multiplierK().toHex(), "538282c4354742d7cbbde2359fcf67f9f5b3a6b08791e5011b43b8a5b66d9ee6");
}

// Each vector is checked step by step, so a mismatch points at the first step that goes wrong
// instead of only at the final signature.
TEST(CognitoSrp, matchesTheReferenceClientOnEveryVector) {
    for (const auto& v : vectors()) {
        SCOPED_TRACE(v["name"].get<std::string>());
        // A fixed secret a makes A deterministic.
        const CognitoSrpClient client(kUserPoolId, SrpInteger::fromHex(v["a"].get<std::string>()));
        // largeAHex is minimal hex, so the odd-length vector's A has an odd number of digits.
        const auto largeA = client.largeAHex();
        EXPECT_EQ(largeA, v["A"].get<std::string>());
        // In the padded form, A with its top bit set gains "00", and odd-length A gains a "0"
        // nibble to fill the first byte.
        EXPECT_EQ(hexBytes(SrpInteger::fromHex(largeA).toSignedBytes()), v["paddedA"].get<std::string>());
        // Parsing and re-encoding the salt must match the reference bytes; the negative salt
        // becomes a sign-extended value starting with ff.
        EXPECT_EQ(hexBytes(SrpInteger::fromHex(v["salt"].get<std::string>()).toSignedBytes()),
                  v["paddedSalt"].get<std::string>());
        // u is derived from A and B as integers, not from their hex text.
        EXPECT_EQ(cognito_srp::scramblingU(SrpInteger::fromHex(largeA), SrpInteger::fromHex(v["B"].get<std::string>()))
                      .toHex(),
                  v["u"].get<std::string>());

        // B and the salt go in as hex text, the form a challenge carries them in.
        const auto key = client.passwordAuthenticationKey(v["userIdForSrp"].get<std::string>(),
                                                          v["password"].get<std::string>(), v["B"].get<std::string>(),
                                                          v["salt"].get<std::string>());
        // The expected key is 32 hex digits, so 16 bytes.
        EXPECT_EQ(hexBytes(key), v["hkdf"].get<std::string>());

        // passwordClaimSignature takes the secret block as raw bytes, while passwordClaim takes
        // the base64 text (compare the claim test).
        const auto secretBlock = QByteArray::fromBase64(QByteArray::fromStdString(v["secretBlock"].get<std::string>()));
        // The pool name is passed in already split from kUserPoolId.
        EXPECT_EQ(cognito_srp::passwordClaimSignature(key, "AbCdEf123", v["userIdForSrp"].get<std::string>(),
                                                      secretBlock, v["timestamp"].get<std::string>()),
                  v["signature"].get<std::string>());
    }
}

// The signing time carries .900 seconds, yet the claim must equal the vector's whole-second
// timestamp, so fractions are dropped, not rounded. The user id and base64 secret block are echoed
// unchanged.
TEST(CognitoSrp, passwordClaimCarriesTheChallengeAndTheTimeOfSigning) {
    const auto v = vectors()[0];
    const CognitoSrpClient client(kUserPoolId, SrpInteger::fromHex(v["a"].get<std::string>()));
    const auto claim = client.passwordClaim(v["userIdForSrp"].get<std::string>(), v["password"].get<std::string>(),
                                            v["B"].get<std::string>(), v["salt"].get<std::string>(),
                                            v["secretBlock"].get<std::string>(), parseUtc("2026-12-01T09:05:07.900Z"));
    EXPECT_EQ(claim.userIdForSrp, v["userIdForSrp"].get<std::string>());
    EXPECT_EQ(claim.secretBlock, v["secretBlock"].get<std::string>());
    EXPECT_EQ(claim.timestamp, v["timestamp"].get<std::string>());
    EXPECT_EQ(claim.signature, v["signature"].get<std::string>());
}

// Dropping the last password character must change the derived key, so the password really enters
// the derivation.
TEST(CognitoSrp, aWrongPasswordGivesAnotherKey) {
    const auto v = vectors()[0];
    const CognitoSrpClient client(kUserPoolId, SrpInteger::fromHex(v["a"].get<std::string>()));
    const auto key = client.passwordAuthenticationKey(v["userIdForSrp"].get<std::string>(), "Correct Horse 9",
                                                      v["B"].get<std::string>(), v["salt"].get<std::string>());
    EXPECT_NE(hexBytes(key), v["hkdf"].get<std::string>());
}

// Each bad challenge must throw an Error whose message names the faulty parameter. B of zero, B
// equal to the group modulus and a negative B are all refused as invalid, and non-hex B or an
// empty salt give format messages.
TEST(CognitoSrp, refusesForgedChallenges) {
    // No fixed secret here: refusal must not depend on which a is used.
    const CognitoSrpClient client(kUserPoolId);
    const auto n = cognito_srp::groupN().toHex();
    struct Case {
        std::string b;
        std::string salt;
        const char* error;
    };
    const Case cases[] = {
        {"0", "ab", "invalid SRP_B"},
        {n, "ab", "invalid SRP_B"},
        {"-5", "ab", "invalid SRP_B"},
        {"12zz", "ab", "SRP_B challenge parameter is not hexadecimal"},
        {"12", "", "SALT challenge parameter is not hexadecimal"},
    };
    for (const auto& c : cases) {
        // Only the first eight characters are traced, since one case's B is the full modulus.
        SCOPED_TRACE(c.b.substr(0, 8));
        try {
            (void)client.passwordAuthenticationKey("user", "pw", c.b, c.salt);
            // Reached only when nothing was thrown; the failure is recorded and the loop
            // continues.
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.error));
        }
    }
    // A secret block that is not base64 makes passwordClaim throw FormatError.
    EXPECT_THROW((void)client.passwordClaim("user", "pw", "12", "ab", "not base64!", utcNow()), FormatError);
}

// Expected form: English weekday and month abbreviations, day without a leading zero, zero-padded
// two-digit time, the literal "UTC", then the year. Fractional seconds are dropped (.999 still
// prints :07), and a leap day is included.
TEST(CognitoSrp, timestampIsEnglishWithAnUnpaddedDay) {
    struct Case {
        const char* instant;
        const char* text;
    };
    const Case cases[] = {
        {"2026-12-01T09:05:07.999Z", "Tue Dec 1 09:05:07 UTC 2026"},
        {"2027-01-09T23:59:59Z", "Sat Jan 9 23:59:59 UTC 2027"},
        {"2026-03-04T00:00:00Z", "Wed Mar 4 00:00:00 UTC 2026"},
        {"2026-02-05T12:00:00Z", "Thu Feb 5 12:00:00 UTC 2026"},
        {"2026-06-07T01:02:03Z", "Sun Jun 7 01:02:03 UTC 2026"},
        {"2026-08-10T10:20:30Z", "Mon Aug 10 10:20:30 UTC 2026"},
        {"2028-02-29T18:45:00Z", "Tue Feb 29 18:45:00 UTC 2028"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.instant);
        EXPECT_EQ(cognito_srp::timestamp(parseUtc(c.instant)), c.text);
    }
}

// Splits at the underscore. A pool id with no underscore, or with nothing after it, throws
// FormatError.
TEST(CognitoSrp, poolNameIsThePartAfterTheUnderscore) {
    EXPECT_EQ(cognito_srp::poolName("eu-north-1_AbCdEf123"), "AbCdEf123");
    EXPECT_THROW(cognito_srp::poolName("eu-north-1"), FormatError);
    EXPECT_THROW(cognito_srp::poolName("eu-north-1_"), FormatError);
}

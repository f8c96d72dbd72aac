// The backend's fixed texts for the user, in one place: every Turkish failure
// the page shows. The texts that are made from values (a password rule's
// limit, a wait, a store's own description) are made from the prefixes here
// by the error they belong to (texts.cpp, account_error.cpp,
// credential_store.cpp, computer_store.cpp).
#pragma once

#include <string_view>

namespace qerno::desktop {

// ----- The account service -----
inline constexpr std::string_view kUnreachableText =
    "Hesap sunucusuna ulaşılamadı. İnternet bağlantınızı ve Ayarlar'daki hesap sunucusu adresini "
    "kontrol edin.";
inline constexpr std::string_view kBadReplyText = "Hesap sunucusundan beklenmeyen bir yanıt geldi.";
inline constexpr std::string_view kAcknowledgeText = "Devam etmek için bilgilendirmeyi onaylayın.";
inline constexpr std::string_view kWrongCredentialsText = "Kullanıcı adı ya da parola yanlış.";
inline constexpr std::string_view kSessionExpiredText =
    "Oturumunuzun süresi doldu. Yeniden giriş yapın.";
inline constexpr std::string_view kForbiddenText =
    "Hesap sunucusu bu uygulamanın isteğini kabul etmedi.";
inline constexpr std::string_view kRequestConflictText =
    "Bu kayıt isteği başka bilgilerle kullanılmış. Yeniden deneyin.";
inline constexpr std::string_view kAddressUnavailableText =
    "Bu adres alınmış ya da kullanılamıyor. Başka bir kullanıcı adı deneyin.";
inline constexpr std::string_view kTooManyText =
    "Çok fazla deneme yapıldı. Biraz bekleyip yeniden deneyin.";
inline constexpr std::string_view kTooManyWaitPrefix = "Çok fazla deneme yapıldı. ";
inline constexpr std::string_view kTooManyWaitSuffix = " sonra yeniden deneyin.";
inline constexpr std::string_view kAssertionDisabledText =
    "Bu hesap sunucusunda “Bilgisayarlarım” özelliği kapalı.";
inline constexpr std::string_view kRegistrationClosedText =
    "Yeni hesap açılışı şu an kapalı. Daha sonra yeniden deneyin.";
inline constexpr std::string_view kRefusedText = "Hesap sunucusu isteği kabul etmedi.";
inline constexpr std::string_view kServerDownText =
    "Hesap sunucusu şu an yanıt veremiyor. Biraz sonra yeniden deneyin.";

// ----- The account at the relay (the devices list, the assertion refresh) -----
inline constexpr std::string_view kRelayUnreachableText = "Sunucuya ulaşılamadı.";
inline constexpr std::string_view kRelayOldText =
    "Bu sunucu “Bilgisayarlarım” özelliğini desteklemiyor (eski sürüm).";
inline constexpr std::string_view kRelayRateLimitedText =
    "Çok sık yenilendi. Biraz bekleyip yeniden deneyin.";
inline constexpr std::string_view kRelayAccountRejectedText =
    "Sunucu hesap doğrulamasını kabul etmedi.";
inline constexpr std::string_view kRelayAccountsDisabledText =
    "Bu sunucuda hesap özellikleri kapalı.";
inline constexpr std::string_view kRelayUnexpectedText = "Sunucudan beklenmeyen bir yanıt geldi.";

// ----- Signing in -----
inline constexpr std::string_view kSignInFirstText = "Önce giriş yapın.";

// ----- The account form -----

// The texts shown when a rule is broken.
inline constexpr std::string_view kUsernameRuleText =
    "Kullanıcı adı 3–32 karakter olmalı, harfle başlamalı; yalnızca küçük harf (a–z), rakam ve _ "
    "içerebilir.";
inline constexpr std::string_view kAccountPasswordRuleText =
    "Hesap parolası 15–128 karakter olmalı.";
inline constexpr std::string_view kInvalidBaseTextPrefix =
    "Hesap sunucusu adresi geçersiz. Örnek: ";
inline constexpr std::string_view kBaseSchemeText = "Hesap sunucusu adresi https:// ile başlamalı.";
inline constexpr std::string_view kClientPrepareFailedText = "Bağlantı hazırlanamadı.";

// ----- The device key -----
inline constexpr std::string_view kDeviceKeyCorruptText = "Cihaz anahtarı bozuk.";
// A link, FIFO or device where the key should be.
inline constexpr std::string_view kDeviceKeyNotAFileText =
    "Cihaz anahtarı (device.key) normal bir dosya değil; kullanılmadı.";
inline constexpr std::string_view kDeviceKeyNotOwnedText =
    "Cihaz anahtarı (device.key) başka bir kullanıcıya ait; kullanılmadı.";

// ----- The saved computers and the backend state -----
inline constexpr std::string_view kInternalErrorText = "iç hata";
inline constexpr std::string_view kInvalidIdText = "Geçersiz ID.";
inline constexpr std::string_view kNotListedText = "Bu bilgisayar listede yok.";
inline constexpr std::string_view kListNotSavedPrefix = "Liste kaydedilemedi: ";
// What the list itself says of an ID that is not nine digits (only logged).
inline constexpr std::string_view kListInvalidIdText = "geçersiz ID";

// ----- The credential store (each followed by the store's own text) -----
inline constexpr std::string_view kKeyringUnreachablePrefix = "Anahtar zincirine ulaşılamadı: ";
inline constexpr std::string_view kKeyringReadFailedPrefix = "Anahtar zinciri okunamadı: ";
inline constexpr std::string_view kKeyringWriteFailedPrefix = "Anahtar zincirine yazılamadı: ";
inline constexpr std::string_view kKeyringDeleteFailedPrefix = "Anahtar zincirinden silinemedi: ";

// ----- Connecting to a computer -----
inline constexpr std::string_view kBadIdText = "ID 9 haneli olmalı.";
inline constexpr std::string_view kNoSavedPasswordText =
    "Bu bilgisayar için kayıtlı parola yok. Parolayı yazın.";
inline constexpr std::string_view kBadCodeText = "Kod 8 karakter olmalı, örneğin ABCD-2345.";
inline constexpr std::string_view kUnknownModeText = "Bilinmeyen giriş türü.";
inline constexpr std::string_view kAlreadyConnectedText = "Zaten bir bağlantı açık.";
inline constexpr std::string_view kSavedPasswordGoneText =
    "Kayıtlı parola artık geçerli değil; silindi. Parolayı yeniden yazın.";
inline constexpr std::string_view kWrongPasswordText = "Parola yanlış.";
inline constexpr std::string_view kUnknownPermissionText = "Bilinmeyen yetki.";
inline constexpr std::string_view kWrongCodeText = "Kod yanlış.";

// ----- The live connection -----
inline constexpr std::string_view kNoConnectionText = "Bağlantı yok.";
inline constexpr std::string_view kConnectionClosedText = "Bağlantı kapandı.";

// The end reason when this side closed the connection.
inline constexpr std::string_view kClosedByUserText = "Bağlantı kapatıldı.";
inline constexpr std::string_view kUnknownButtonText = "bilinmeyen fare düğmesi";
inline constexpr std::string_view kUnknownKeyText = "bilinmeyen tuş ";

}  // namespace qerno::desktop

import { describe, expect, it } from "vitest";
import {
  LANGUAGE_TABLE,
  deepgramLanguageCode,
  elevenlabsLanguageCode,
  languageLabel,
  languagesForProvider,
  localeFromLanguageText,
  openaiLanguageCode,
  turnLocale,
} from "../../shared/languages";

describe("language table", () => {
  it("has 30 rows with unique locales, auto first", () => {
    expect(LANGUAGE_TABLE).toHaveLength(30);
    expect(new Set(LANGUAGE_TABLE.map((row) => row.locale)).size).toBe(30);
    expect(LANGUAGE_TABLE[0].locale).toBe("auto");
  });

  it.each([
    // locale, elevenlabs, deepgram, openai, turn locale
    ["auto", "", "multi", "", "en-US"],
    ["en-US", "eng", "en-US", "en", "en-US"],
    ["ko-KR", "kor", "ko-KR", "ko", "ko-KR"],
    ["yue-HK", "yue", "zh", "yue", "yue-HK"],
    ["ro-RO", "ron", "ro", "ro", "ro-RO"],
    ["xx-XX", "eng", "en-US", "en", "xx-XX"],
  ])("%s gives the codes %j, %j, %j and turn locale %s", (locale, elevenlabs, deepgram, openai, turn) => {
    expect(elevenlabsLanguageCode(locale)).toBe(elevenlabs);
    expect(deepgramLanguageCode(locale)).toBe(deepgram);
    expect(openaiLanguageCode(locale)).toBe(openai);
    expect(turnLocale(locale)).toBe(turn);
  });

  it.each([
    ["  KOREAN  ", "ko-KR"],
    ["korean (ko-kr)", "ko-KR"],
    ["ko-kr", "ko-KR"],
    ["kor", ""],
    ["", ""],
    ["auto detect / multilingual", "auto"],
  ])("localeFromLanguageText(%j) is %j", (text, locale) => {
    expect(localeFromLanguageText(text)).toBe(locale);
  });

  it("labels table locales with their locale and other text as is", () => {
    expect(languageLabel("ja-JP")).toBe("Japanese (ja-JP)");
    expect(languageLabel("xx-XX")).toBe("xx-XX");
  });

  it("offers every row to every provider", () => {
    for (const provider of ["openai", "deepgram", "elevenlabs", "other"]) expect(languagesForProvider(provider)).toHaveLength(30);
  });
});

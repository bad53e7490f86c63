<?php
// The script library's helpers, loaded by every event script. The generated
// filter blocks and the repository filters call them; hand-written scripts
// may too (see README).
//
// Helpers are defensive: a missing key reads as "" or false, a null never
// raises a TypeError, and a bad pattern or an unreadable list is logged once
// per run and counts as "no match".

if (!defined('SPF_NONE')) {
    define('SPF_NONE', 0);
    define('SPF_PASS', 1);
    define('SPF_FAIL', 2);
    define('SPF_SOFTFAIL', 3);
    define('SPF_NEUTRAL', 4);
    define('SPF_PERMERROR', 5);
    define('SPF_TEMPERROR', 6);
    define('SPF_UNDEFINED', -1);
}

// Thrown by stop_event() and stop_all(). Derived from \Error, so a filter's
// catch (\Exception $e) never swallows a stop.
final class CvStop extends \Error
{
}

// --- run state ---------------------------------------------------------------

function cv_current_event(?string $event = null): string
{
    static $current = 'on_connect';
    if ($event !== null) {
        $current = $event;
    }
    return $current;
}

// Starts an event run: remembers the event for the helpers, mirrors
// "is_ip_local" as "ip_local", and says whether the filters run at all
// (not after stop_all() in this transaction).
function cv_event_begin(string $event): bool
{
    global $CV_SESSION;
    cv_current_event($event);
    $CV_SESSION['ip_local'] = !empty($CV_SESSION['is_ip_local']);
    return empty($CV_SESSION['tx_stop_all']);
}

function cv_filter_error(\Throwable $e): void
{
    $text = '!Filter error: ' . $e->getMessage() . ' (line ' . $e->getLine() . ')';
    cv_log($text, CV_LOG_HIGH);
    error_log($text);
}

function cv_log_once(string $key, string $text): void
{
    static $logged = [];
    if (isset($logged[$key])) {
        return;
    }
    $logged[$key] = true;
    cv_log($text, CV_LOG_HIGH);
}

function stop_event(): void
{
    throw new CvStop('stop_event');
}

// Ends filtering: for the rest of the session when no transaction is open
// (on connect, or a command or reply before MAIL FROM), else for the rest of
// the transaction (the envelope reset deletes every "tx_" key).
function stop_all(): void
{
    global $CV_SESSION;
    $event = cv_current_event();
    $command = strtoupper((string)($CV_SESSION['command_name'] ?? ''));
    $no_transaction = (string)($CV_SESSION['sender'] ?? '') === '' && $command !== 'MAIL FROM';
    if ($event === 'on_connect' || (($event === 'on_command' || $event === 'on_reply') && $no_transaction)) {
        $CV_SESSION['skip_all'] = true;
    } else {
        $CV_SESSION['tx_stop_all'] = true;
    }
    throw new CvStop('stop_all');
}

// Refuses what the current event decides, in the way that event can.
function cv_reject(string $reply, bool $disconnect = false): void
{
    global $CV_SESSION;
    switch (cv_current_event()) {
        case 'on_connect':
            $CV_SESSION['reply'] = $reply;
            $CV_SESSION['disconnect'] = true;
            break;
        case 'on_message':
            $CV_SESSION['msg_action'] = 'delete';
            $CV_SESSION['reply'] = $reply;
            break;
        case 'on_disconnect':
            cv_log('Reject on disconnect has no effect: ' . $reply, CV_LOG_MEDIUM);
            return;
        default:
            $CV_SESSION['reply'] = $reply;
            if ($disconnect) {
                $CV_SESSION['disconnect'] = true;
            }
            break;
    }
}

// --- addresses -----------------------------------------------------------------

// The address a MAIL FROM or RCPT TO decides ("" for the null sender).
function cv_cmd_address(): string
{
    global $CV_SESSION;
    $params = trim((string)($CV_SESSION['command_params'] ?? ''));
    if ($params === '' || strncmp($params, '<>', 2) === 0) {
        return '';
    }
    $parts = cv_parse_email_addr($params);
    return $parts['domain'] === '' ? $parts['username'] : $parts['username'] . '@' . $parts['domain'];
}

// The path of a MAIL FROM or RCPT TO argument as the client wrote it.
function cv_cmd_path(): string
{
    global $CV_SESSION;
    $params = trim((string)($CV_SESSION['command_params'] ?? ''));
    if (preg_match('~<([^>]*)>~', $params, $m)) {
        return $m[1];
    }
    $space = strcspn($params, " \t");
    return substr($params, 0, $space);
}

// postmaster@ or abuse@ of a local domain, or the bare names.
function cv_is_role_rcpt(?string $a = null): bool
{
    global $CV_SESSION;
    if ($a === null) {
        $command = strtoupper((string)($CV_SESSION['command_name'] ?? ''));
        $a = $command === 'RCPT TO' ? cv_cmd_address() : (string)($CV_SESSION['last_recipient'] ?? '');
    }
    $parts = cv_parse_email_addr($a);
    $user = strtolower($parts['username']);
    if ($user !== 'postmaster' && $user !== 'abuse') {
        return false;
    }
    return $parts['domain'] === '' || $parts['is_local'];
}

// A local sender from an authenticated or local client.
function cv_is_outgoing(): bool
{
    global $CV_SESSION;
    $sender = (string)($CV_SESSION['sender'] ?? '');
    if ($sender === '' || strpos($sender, '@') === false || !cv_local_addr($sender)) {
        return false;
    }
    return !empty($CV_SESSION['is_auth']) || !empty($CV_SESSION['is_ip_local']);
}

// Whether the client's country code is one of a comma-separated list of
// codes, compared exactly ("N/A" is a code; an empty code matches nothing).
function cv_country_listed(string $codes): bool
{
    global $CV_SESSION;
    $code = strtoupper(trim((string)($CV_SESSION['country_code'] ?? '')));
    if ($code === '') {
        return false;
    }
    foreach (preg_split('~[,|\s]+~', strtoupper($codes), -1, PREG_SPLIT_NO_EMPTY) as $listed) {
        if ($listed === $code) {
            return true;
        }
    }
    return false;
}

// IPv4 address in a list of CIDR ranges or single addresses separated by
// "|", "," or line ends. Other entries are ignored (logged once).
function cv_ip_in_list(string $ip, string $list): bool
{
    $address = ip2long(trim($ip));
    if ($address === false) {
        return false;
    }
    foreach (preg_split('~[|,\r\n]+~', $list, -1, PREG_SPLIT_NO_EMPTY) as $entry) {
        $entry = trim($entry);
        if ($entry === '') {
            continue;
        }
        $slash = strpos($entry, '/');
        $net = ip2long($slash === false ? $entry : substr($entry, 0, $slash));
        $bits = $slash === false ? 32 : substr($entry, $slash + 1);
        if ($net === false || !ctype_digit((string)$bits) || (int)$bits > 32) {
            cv_log_once('ip:' . $entry, '!Not an IPv4 address or range: ' . $entry);
            continue;
        }
        $bits = (int)$bits;
        $mask = $bits === 0 ? 0 : (~0 << (32 - $bits)) & 0xFFFFFFFF;
        if (($address & $mask) === ($net & $mask)) {
            return true;
        }
    }
    return false;
}

// Run-time macros: %IP%, %HOST%, %HELO%, %SENDER%, %RCPT%, %RCPTS%, %SID%,
// %DOMAIN%, %COUNTRY% and the caller's own (name => value, without "%").
// Unknown macros stay as written.
function cv_expand(string $text, array $extra = []): string
{
    global $CV_SESSION;
    if (strpos($text, '%') === false) {
        return $text;
    }
    $s = $CV_SESSION;
    $command = strtoupper((string)($s['command_name'] ?? ''));
    $rcpt = $command === 'RCPT TO' ? cv_cmd_address() : (string)($s['last_recipient'] ?? '');
    $map = [
        '%IP%' => (string)($s['client_ip'] ?? ''),
        '%HOST%' => (string)($s['client_host'] ?? ''),
        '%HELO%' => (string)($s['helo'] ?? ''),
        '%SENDER%' => (string)($s['sender'] ?? ''),
        '%RCPT%' => $rcpt,
        '%RCPTS%' => (string)($s['recipients'] ?? ''),
        '%SID%' => (string)($s['sid'] ?? ''),
        '%DOMAIN%' => (string)($s['local_domain'] ?? ''),
        '%COUNTRY%' => (string)($s['country_code'] ?? ''),
    ];
    foreach ($extra as $name => $value) {
        $map['%' . strtoupper((string)$name) . '%'] = (string)$value;
    }
    return strtr($text, $map);
}

// --- row lists -------------------------------------------------------------------

// The rows of a list: an array as given, or a list file in the data folder
// (one row per line, blank lines skipped). Null when the file cannot be read
// or holds no row.
function cv_list_rows($list): ?array
{
    static $files = [];
    if (is_array($list)) {
        return $list;
    }
    $name = (string)$list;
    if ($name === '' || strpos($name, '/') !== false || $name[0] === '.') {
        cv_log_once('list:' . $name, '!Not a list file name: ' . $name);
        return null;
    }
    $path = CV_DATA_PATH . $name;
    $time = @filemtime($path);
    if ($time === false) {
        cv_log_once('list:' . $name, '!List file missing: ' . $path);
        return null;
    }
    $key = $name . '|' . $time;
    if (!isset($files[$key])) {
        $text = @file_get_contents($path);
        $files[$key] = $text === false ? [] : preg_split('~\r\n|\r|\n~', $text, -1, PREG_SPLIT_NO_EMPTY);
        $files[$key] = array_values(array_filter($files[$key], fn($row) => trim($row) !== ''));
    }
    if ($files[$key] === []) {
        cv_log_once('list:' . $name, '!List file empty or unreadable: ' . $path);
        return null;
    }
    return $files[$key];
}

function cv_is_utf8(string $text): bool
{
    return preg_match('//u', $text) === 1;
}

// A comparison value as a PCRE pattern: with its own delimiters as written,
// else wrapped in "~".
function cv_pattern(string $value, bool $anycase): string
{
    if (preg_match('~^([^\w\s\\\\])(.*)\1[imsxuADSUXJn]*$~s', $value)) {
        return $value;
    }
    return '~' . str_replace('~', '\~', $value) . '~' . ($anycase ? 'i' : '') . (cv_is_utf8($value) ? 'u' : '');
}

function cv_text_test(string $subject, string $value, string $kind, bool $anycase): bool
{
    if ($anycase) {
        $flags = cv_is_utf8($subject) && cv_is_utf8($value) ? 'iu' : 'i';
        $quoted = preg_quote($value, '~');
        switch ($kind) {
            case 'contains':
                return preg_match('~' . $quoted . '~' . $flags, $subject) === 1;
            case 'equal':
                return preg_match('~^' . $quoted . '$~D' . $flags, $subject) === 1;
            case 'starts':
                return preg_match('~^' . $quoted . '~' . $flags, $subject) === 1;
            case 'ends':
                return preg_match('~' . $quoted . '$~D' . $flags, $subject) === 1;
        }
        return false;
    }
    switch ($kind) {
        case 'contains':
            return strpos($subject, $value) !== false;
        case 'equal':
            return $subject === $value;
        case 'starts':
            return strncmp($subject, $value, strlen($value)) === 0;
        case 'ends':
            return $value === '' || substr($subject, -strlen($value)) === $value;
    }
    return false;
}

function cv_truth(string $text): ?bool
{
    $t = strtolower(trim($text));
    if ($t === '1' || $t === 'true' || $t === 'yes') {
        return true;
    }
    if ($t === '' || $t === '0' || $t === 'false' || $t === 'no') {
        return false;
    }
    return null;
}

// One comparison word on one subject value. Null for a word that is not
// known (logged once by the caller).
function cv_compare_one(string $subject, string $word, string $value, bool $anycase): ?bool
{
    switch ($word) {
        case 'contains':
            return $value !== '' && cv_text_test($subject, $value, 'contains', $anycase);
        case 'equal to':
            return cv_text_test($subject, $value, 'equal', $anycase);
        case 'starts with':
            return cv_text_test($subject, $value, 'starts', $anycase);
        case 'ends with':
            return cv_text_test($subject, $value, 'ends', $anycase);
        case 'matches regex':
            $result = @preg_match(cv_pattern($value, $anycase), $subject);
            if ($result === false) {
                cv_log_once('re:' . $value, '!Invalid regular expression: ' . $value);
                return false;
            }
            return $result === 1;
        case 'matches wildcard':
            return fnmatch($value, $subject, $anycase ? FNM_CASEFOLD : 0);
        case 'is blank':
            return trim($subject) === '';
        case 'more than':
        case 'less than':
        case 'more or equal to':
        case 'less or equal to':
            if (!is_numeric(trim($subject)) || !is_numeric(trim($value))) {
                return false;
            }
            $a = (float)trim($subject);
            $b = (float)trim($value);
            return $word === 'more than' ? $a > $b : ($word === 'less than' ? $a < $b
                : ($word === 'more or equal to' ? $a >= $b : $a <= $b));
        case 'is TRUE':
            return cv_truth($subject) === true;
        case 'is FALSE':
            return cv_truth($subject) === false;
    }
    return null;
}

// The positive word of a negative one.
const CV_NEGATIVE_WORDS = [
    'does not contain' => 'contains',
    'not equal to' => 'equal to',
    'does not match regex' => 'matches regex',
    'is not blank' => 'is blank',
];

// One row on the subject's values: a positive word holds for one of them, a
// negative word when its positive holds for none.
function cv_row_test(array $values, bool $exists, string $word, string $value, bool $anycase): bool
{
    if ($word === 'exists') {
        return $exists;
    }
    if ($word === 'does not exist') {
        return !$exists;
    }
    $negative = isset(CV_NEGATIVE_WORDS[$word]);
    $positive = $negative ? CV_NEGATIVE_WORDS[$word] : $word;
    $hit = false;
    foreach ($values as $subject) {
        $one = cv_compare_one((string)$subject, $positive, $value, $anycase);
        if ($one === null) {
            cv_log_once('word:' . $word, '!Unknown comparison: ' . $word);
            return false;
        }
        if ($one) {
            $hit = true;
            break;
        }
    }
    return $negative ? !$hit : $hit;
}

// Checks a variable (an array: each row's var names the key) or a scalar
// (the row's var is ignored; the text is split on "," into several values)
// against a list of "var|subc|value" rows. any: one row suffices, else all
// must hold; no rows: false.
function cv_check_var($subject, $list, $any = 0, $anycase = 0): bool
{
    $rows = cv_list_rows($list);
    if ($rows === null || $rows === []) {
        return false;
    }
    foreach ($rows as $row) {
        $parts = explode('|', (string)$row, 3);
        $var = trim($parts[0]);
        $word = trim($parts[1] ?? '');
        $value = $parts[2] ?? '';
        if (is_array($subject)) {
            $exists = array_key_exists($var, $subject);
            $text = $exists && is_scalar($subject[$var]) ? (string)$subject[$var] : '';
            if ($exists && is_bool($subject[$var])) {
                $text = $subject[$var] ? '1' : '0';
            }
            $values = [$text];
        } else {
            $text = is_scalar($subject) ? (string)$subject : '';
            $exists = $text !== '';
            $values = explode(',', $text);
        }
        $hit = cv_row_test($values, $exists, $word, $value, (bool)$anycase);
        if ($any && $hit) {
            return true;
        }
        if (!$any && !$hit) {
            return false;
        }
    }
    return !$any;
}

// --- address files -------------------------------------------------------------

function cv_addr_file_path(string $file): string
{
    return ($file !== '' && $file[0] === '/') ? $file : CV_DATA_PATH . $file;
}

function cv_addr_list($addr_or_list): array
{
    $items = is_array($addr_or_list) ? $addr_or_list : explode(',', (string)$addr_or_list);
    $out = [];
    foreach ($items as $item) {
        $item = strtolower(trim((string)$item));
        if ($item !== '') {
            $out[] = $item;
        }
    }
    return $out;
}

// Whether an address (or one of a list) is in an address file: lines hold an
// address, "*@domain", "@domain" or "domain"; "#" starts a comment.
function cv_addrs_in_file($addr_or_list, $file): bool
{
    $path = cv_addr_file_path((string)$file);
    $text = @file_get_contents($path);
    if ($text === false) {
        cv_log_once('file:' . $path, '!Address file missing: ' . $path);
        return false;
    }
    $entries = [];
    foreach (preg_split('~\r\n|\r|\n~', $text) as $line) {
        $hash = strpos($line, '#');
        $line = strtolower(trim($hash === false ? $line : substr($line, 0, $hash)));
        if ($line !== '') {
            $entries[$line] = true;
        }
    }
    foreach (cv_addr_list($addr_or_list) as $addr) {
        $at = strrpos($addr, '@');
        $domain = $at === false ? '' : substr($addr, $at + 1);
        if (isset($entries[$addr]) || ($domain !== '' && (isset($entries['*@' . $domain])
            || isset($entries['@' . $domain]) || isset($entries[$domain])))) {
            return true;
        }
    }
    return false;
}

// Adds the addresses not yet in the file; returns how many were added.
function cv_add_addrs_to_file($addr_or_list, $file): int
{
    $path = cv_addr_file_path((string)$file);
    $handle = @fopen($path, 'c+');
    if ($handle === false) {
        cv_log_once('file:' . $path, '!Can\'t open address file: ' . $path);
        return 0;
    }
    $added = 0;
    if (flock($handle, LOCK_EX)) {
        $known = [];
        while (($line = fgets($handle)) !== false) {
            $known[strtolower(trim($line))] = true;
        }
        $text = '';
        foreach (cv_addr_list($addr_or_list) as $addr) {
            if (!isset($known[$addr])) {
                $known[$addr] = true;
                $text .= $addr . "\n";
                ++$added;
            }
        }
        if ($text !== '') {
            fseek($handle, 0, SEEK_END);
            fwrite($handle, $text);
            fflush($handle);
        }
        flock($handle, LOCK_UN);
    }
    fclose($handle);
    return $added;
}

// --- lists ---------------------------------------------------------------------

// Whether the address is on the given list (a good entry wins over a bad
// one); "" and a list that cannot be asked are on none. Cached per run.
function cv_check_email(string $address, bool $good): bool
{
    static $cache = [];
    $address = trim($address);
    if ($address === '') {
        return false;
    }
    $key = strtolower($address);
    if (!array_key_exists($key, $cache)) {
        $cache = count($cache) > 256 ? [] : $cache;
        $cache[$key] = cv_email_in_list($address);
    }
    $r = $cache[$key];
    return is_array($r) && $r['in_list'] && $r['is_good'] === $good;
}

// Whether any of the addresses (an array or a comma-separated text) passes.
function cv_check_emails($addresses, bool $good): bool
{
    foreach (cv_addr_list($addresses) as $address) {
        if (cv_check_email($address, $good)) {
            return true;
        }
    }
    return false;
}

// A sender on the good list whom SPF does not contradict. With $need_spf,
// nobody is trusted while no SPF check is installed: a listed address is
// easily forged.
function cv_sender_trusted(?string $sender = null, bool $need_spf = true): bool
{
    global $CV_SESSION;
    $sender = $sender ?? (string)($CV_SESSION['sender'] ?? '');
    if (!cv_check_email($sender, true)) {
        return false;
    }
    if (!$need_spf) {
        return true;
    }
    if (!function_exists('spf_result')) {
        return false;
    }
    $spf = spf_result($sender);
    return $spf !== SPF_FAIL && $spf !== SPF_SOFTFAIL;
}

// Helpers of later stages (natives, message objects, scanners and delivery)
// are added here with the filters that use them.

// --- message objects -------------------------------------------------------------

// Body text looked at by the checks, at most.
const CV_MAX_TEXT = 1048576;

// Checks one text against "var|subc|value" rows (var ignored).
function cv_check_values(array $values, $list, $any = 0, $anycase = 0): bool
{
    $rows = cv_list_rows($list);
    if ($rows === null || $rows === []) {
        return false;
    }
    foreach ($rows as $row) {
        $parts = explode('|', (string)$row, 3);
        $hit = cv_row_test($values, $values !== [], trim($parts[1] ?? ''), $parts[2] ?? '', (bool)$anycase);
        if ($any && $hit) {
            return true;
        }
        if (!$any && !$hit) {
            return false;
        }
    }
    return !$any;
}

// A field's parameter (from get_field), "" when absent.
function cv_field_param($field, string $name): string
{
    foreach (($field['params'] ?? []) as $param) {
        if (strcasecmp((string)$param['name'], $name) === 0) {
            return (string)$param['value'];
        }
    }
    return '';
}

// Common charset aliases folded to one name.
function cv_charset_name(string $charset): string
{
    $c = strtolower(trim($charset, " \t\"'"));
    $aliases = [
        'utf8' => 'utf-8', 'latin1' => 'iso-8859-1', 'latin-1' => 'iso-8859-1', 'ascii' => 'us-ascii',
        'sjis' => 'shift_jis', 'shift-jis' => 'shift_jis', 'x-sjis' => 'shift_jis', 'euc_jp' => 'euc-jp',
        'x-euc-jp' => 'euc-jp', 'iso2022jp' => 'iso-2022-jp', 'euc_kr' => 'euc-kr', 'ks_c_5601-1987' => 'euc-kr',
        'gb_2312-80' => 'gb2312', 'x-gbk' => 'gbk', 'cp1251' => 'windows-1251', 'cp1252' => 'windows-1252',
        'koi8r' => 'koi8-r', 'big-5' => 'big5',
    ];
    return $aliases[$c] ?? $c;
}

function cv_to_utf8(string $text, string $charset): string
{
    $charset = cv_charset_name($charset);
    if ($charset === '' || $charset === 'utf-8' || $charset === 'us-ascii') {
        return $text;
    }
    $converted = @iconv($charset, 'UTF-8//IGNORE', $text);
    return $converted === false ? $text : $converted;
}

// The decoded content of a part in UTF-8.
function cv_part_text($part): string
{
    $content = (string)$part->body->content;
    $encoding = strtolower(trim((string)$part->get_header('Content-Transfer-Encoding')));
    if ($encoding === 'base64') {
        $content = (string)base64_decode($content);
    } elseif ($encoding === 'quoted-printable') {
        $content = quoted_printable_decode($content);
    }
    $charset = cv_field_param($part->header->get_field('Content-Type'), 'charset');
    return cv_to_utf8(substr($content, 0, CV_MAX_TEXT), $charset);
}

// The media type of a part, lower case ("text/plain" without a field).
function cv_part_type($part): string
{
    $field = $part->header->get_field('Content-Type');
    return isset($field['type']) ? strtolower((string)$field['type']) : 'text/plain';
}

// Every leaf part of the message, depth first, with its path of indexes.
function cv_leaf_parts($msg, array $path = []): array
{
    $count = (int)$msg->part_count;
    if ($count === 0) {
        return [[$msg, $path]];
    }
    $leaves = [];
    for ($i = 0; $i < $count; $i++) {
        foreach (cv_leaf_parts($msg->get_part($i), array_merge($path, [$i])) as $leaf) {
            $leaves[] = $leaf;
        }
    }
    return $leaves;
}

// The first text part of a type that is not an attachment, or null.
function cv_text_part($msg, string $type)
{
    foreach (cv_leaf_parts($msg) as [$part]) {
        if (!$part->is_attachment && cv_part_type($part) === $type) {
            return $part;
        }
    }
    return null;
}

function cv_html_to_text(string $html): string
{
    $html = preg_replace('~<(script|style)\b.*?</\1\s*>~is', ' ', $html) ?? $html;
    return html_entity_decode(strip_tags($html), ENT_QUOTES | ENT_HTML5, 'UTF-8');
}

// The message's plain and HTML text (tags removed and entities decoded when
// asked, or when there is no plain part) against the rows.
function cv_check_msg_text($msg, $list, $any = 0, $anycase = 0, $strip_tags = 0): bool
{
    if (!($msg instanceof cv_class)) {
        return false;
    }
    $plain = cv_text_part($msg, 'text/plain');
    $html = cv_text_part($msg, 'text/html');
    $texts = [];
    if ($plain !== null) {
        $texts[] = cv_part_text($plain);
    }
    if ($html !== null) {
        $text = cv_part_text($html);
        $texts[] = ($strip_tags || $plain === null) ? cv_html_to_text($text) : $text;
    }
    return $texts !== [] && cv_check_values($texts, $list, $any, $anycase);
}

// Every field of that name, unfolded and with its encoded words decoded.
function cv_field_values($msg, string $name): array
{
    $values = [];
    $header = $msg->header;
    $count = (int)$header->field_count;
    for ($i = 0; $i < $count; $i++) {
        $field = $header->get_field_by_index($i);
        if (isset($field['name']) && strcasecmp($field['name'], $name) === 0) {
            $value = trim((string)$field['value']);
            $decoded = @iconv_mime_decode($value, ICONV_MIME_DECODE_CONTINUE_ON_ERROR, 'UTF-8');
            $values[] = $decoded === false ? $value : $decoded;
        }
    }
    return $values;
}

// Rows "Field-Name|subc|value" on the message's header fields.
function cv_check_field($msg, $list, $any = 0, $anycase = 0): bool
{
    $rows = cv_list_rows($list);
    if (!($msg instanceof cv_class) || $rows === null || $rows === []) {
        return false;
    }
    foreach ($rows as $row) {
        $parts = explode('|', (string)$row, 3);
        $values = cv_field_values($msg, trim($parts[0]));
        $hit = cv_row_test($values === [] ? [''] : $values, $values !== [], trim($parts[1] ?? ''), $parts[2] ?? '',
            (bool)$anycase);
        if ($any && $hit) {
            return true;
        }
        if (!$any && !$hit) {
            return false;
        }
    }
    return !$any;
}

// Rows on the whole header, unfolded.
function cv_check_header_text($msg, $list, $any = 0, $anycase = 0): bool
{
    if (!($msg instanceof cv_class)) {
        return false;
    }
    $text = preg_replace('~\r?\n(?=[ \t])~', '', (string)$msg->header->as_text);
    return cv_check_values([(string)$text], $list, $any, $anycase);
}

// The charsets a message uses: its text parts' and those of encoded words in
// Subject and From.
function cv_msg_charsets($msg): array
{
    $found = [];
    foreach (cv_leaf_parts($msg) as [$part]) {
        if (strncmp(cv_part_type($part), 'text/', 5) === 0) {
            $charset = cv_field_param($part->header->get_field('Content-Type'), 'charset');
            if ($charset !== '') {
                $found[cv_charset_name($charset)] = true;
            }
        }
    }
    foreach (['Subject', 'From'] as $name) {
        $value = (string)$msg->header->get_field_value($name);
        if (preg_match_all('~=\?([^?*]+)(\*[^?]*)?\?[bBqQ]\?~', $value, $m)) {
            foreach ($m[1] as $charset) {
                $found[cv_charset_name($charset)] = true;
            }
        }
    }
    return array_keys($found);
}

// The first of the message's charsets found in the list ("|"-joined or an
// array), else false.
function cv_check_charset($msg, $charsets)
{
    if (!($msg instanceof cv_class)) {
        return false;
    }
    $wanted = [];
    foreach (is_array($charsets) ? $charsets : explode('|', (string)$charsets) as $charset) {
        if (trim((string)$charset) !== '') {
            $wanted[cv_charset_name((string)$charset)] = true;
        }
    }
    foreach (cv_msg_charsets($msg) as $charset) {
        if (isset($wanted[$charset])) {
            return $charset;
        }
    }
    return false;
}

// Names of the files in a ZIP archive, from its central directory (nothing
// is unpacked), and whether one is encrypted. Null when it is no archive.
function cv_zip_names(string $data, bool &$encrypted = false): ?array
{
    $end = strrpos($data, "PK\x05\x06");
    if ($end === false || strlen($data) - $end < 22) {
        return null;
    }
    $eocd = unpack('vdisk/vcdisk/ventries/vtotal/Vsize/Voffset', substr($data, $end + 4, 16));
    $pos = (int)$eocd['offset'];
    $names = [];
    for ($i = 0; $i < (int)$eocd['total'] && $i < 10000; $i++) {
        if (substr($data, $pos, 4) !== "PK\x01\x02" || $pos + 46 > strlen($data)) {
            break;
        }
        $entry = unpack('vflags', substr($data, $pos + 8, 2)) + unpack('vname/vextra/vcomment', substr($data, $pos + 28, 6));
        $encrypted = $encrypted || ($entry['flags'] & 1) === 1;
        $names[] = substr($data, $pos + 46, $entry['name']);
        $pos += 46 + $entry['name'] + $entry['extra'] + $entry['comment'];
    }
    return $names;
}

// A name against a pattern: "." and letters or digits is an extension,
// matched at the end after trailing dots and spaces; anything else a
// case-insensitive regular expression.
function cv_name_matches(string $name, string $pattern): bool
{
    $pattern = trim($pattern);
    if ($pattern === '') {
        return false;
    }
    if (preg_match('~^\.[A-Za-z0-9]+$~', $pattern)) {
        $bare = strtolower(rtrim($name, ". \t"));
        return substr($bare, -strlen($pattern)) === strtolower($pattern);
    }
    $result = @preg_match(cv_pattern($pattern, true), $name);
    if ($result === false) {
        cv_log_once('regex:' . $pattern, '!Invalid regular expression: ' . $pattern);
        return false;
    }
    return $result === 1;
}

// The attachments of a message, depth first: name, path of part indexes, and
// the names inside a ZIP archive (with $recursive).
function cv_find_attachments($msg, $patterns = null, bool $recursive = true): array
{
    $found = [];
    if (!($msg instanceof cv_class)) {
        return $found;
    }
    $patterns = $patterns === null ? null : (is_array($patterns) ? $patterns : explode('|', (string)$patterns));
    foreach (cv_leaf_parts($msg) as [$part, $path]) {
        $name = (string)$part->filename;
        if (!$part->is_attachment && $name === '') {
            continue;
        }
        $names = [$name];
        $encrypted = false;
        if ($recursive && preg_match('~\.zip$~i', rtrim($name, '. '))) {
            $content = (string)$part->body->content;
            if (strtolower(trim((string)$part->get_header('Content-Transfer-Encoding'))) === 'base64') {
                $content = (string)base64_decode($content);
            }
            $names = array_merge($names, cv_zip_names($content, $encrypted) ?? []);
        }
        $match = null;
        foreach ($names as $one) {
            foreach ($patterns ?? ['~.~'] as $pattern) {
                if ($patterns === null || cv_name_matches($one, (string)$pattern)) {
                    $match = $one;
                    break 2;
                }
            }
        }
        if ($match !== null) {
            $found[] = ['name' => $match, 'file' => $name, 'path' => $path, 'encrypted' => $encrypted];
        }
    }
    return $found;
}

// The first attachment name (or name inside a ZIP) that matches, else false.
function cv_scan_attachments($msg, $patterns, $recursive = true)
{
    $found = cv_find_attachments($msg, $patterns, (bool)$recursive);
    return $found === [] ? false : $found[0]['name'];
}

// A text/plain part made from a note.
function cv_note_text(string $note): string
{
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        . quoted_printable_encode($note) . "\r\n";
}

// Removes the attachments that match (all with null), last first; with a
// note, each removed one is replaced by the note (%FILE% is its name). A
// message that is itself one attachment gets the note as its body. Returns
// how many were removed.
function cv_remove_attachments($msg, $patterns = null, string $note = ''): int
{
    $found = cv_find_attachments($msg, $patterns);
    $removed = 0;
    foreach (array_reverse($found) as $hit) {
        $path = $hit['path'];
        $text = cv_expand($note, ['FILE' => $hit['file']]);
        if ($path === []) {
            $msg->header->set_field('Content-Type', 'text/plain; charset=utf-8');
            $msg->header->set_field('Content-Transfer-Encoding', 'quoted-printable');
            foreach (['Content-Disposition'] as $name) {
                if ($msg->get_header($name) !== false) {
                    $msg->header->set_field($name, 'inline');
                }
            }
            $msg->body->content = quoted_printable_encode($text === '' ? 'The attachment was removed.' : $text) . "\r\n";
            $removed++;
            continue;
        }
        $index = array_pop($path);
        $owner = $msg;
        foreach ($path as $i) {
            $owner = $owner->get_part($i);
        }
        if ($text !== '') {
            $owner->get_part($index)->as_text = cv_note_text($text);
        } else {
            $owner->delete_part($index);
        }
        $removed++;
    }
    return $removed;
}

function cv_strip_all_attachments($msg): int
{
    return cv_remove_attachments($msg, null);
}

// Signed or encrypted mail must not be changed.
function cv_is_sealed($msg): bool
{
    $type = cv_part_type($msg);
    return $type === 'multipart/signed' || $type === 'multipart/encrypted'
        || $type === 'application/pkcs7-mime' || $type === 'application/x-pkcs7-mime';
}

// Puts text into a text part's body, in its charset and transfer encoding.
function cv_part_insert($part, string $text, bool $html, string $where): void
{
    $encoding = strtolower(trim((string)$part->get_header('Content-Transfer-Encoding')));
    $content = (string)$part->body->content;
    if ($encoding === 'base64') {
        $content = (string)base64_decode($content);
    } elseif ($encoding === 'quoted-printable') {
        $content = quoted_printable_decode($content);
    }
    $charset = cv_charset_name(cv_field_param($part->header->get_field('Content-Type'), 'charset'));
    if ($charset !== '' && $charset !== 'utf-8') {
        $converted = @iconv('UTF-8', $charset . '//TRANSLIT', $text);
        $text = $converted === false ? $text : $converted;
    }
    if ($html) {
        if ($where === 'header' && preg_match('~<body\b[^>]*>~i', $content, $m, PREG_OFFSET_CAPTURE)) {
            $at = $m[0][1] + strlen($m[0][0]);
            $content = substr($content, 0, $at) . $text . substr($content, $at);
        } elseif ($where !== 'header' && ($at = strripos($content, '</body')) !== false) {
            $content = substr($content, 0, $at) . $text . substr($content, $at);
        } else {
            $content = $where === 'header' ? $text . $content : $content . $text;
        }
    } else {
        if ($where === 'header') {
            $content = $text . "\r\n" . $content;
        } else {
            $content = rtrim($content, "\r\n") . "\r\n\r\n" . $text . "\r\n";
        }
    }
    if ($encoding === 'base64') {
        $content = rtrim(chunk_split(base64_encode($content), 76, "\r\n"), "\r\n") . "\r\n";
    } elseif ($encoding === 'quoted-printable') {
        $content = quoted_printable_encode($content) . "\r\n";
    }
    $part->body->content = $content;
}

// Adds text to the first text/plain and text/html body parts (macros
// expanded); false for signed or encrypted mail or when no text part was
// found.
function cv_add_text($msg, &$plain, &$html, $where = 'footer'): bool
{
    if (!($msg instanceof cv_class)) {
        return false;
    }
    if (cv_is_sealed($msg)) {
        cv_log('Signed or encrypted message left unchanged', CV_LOG_MEDIUM);
        return false;
    }
    $done = false;
    $plain_text = cv_expand((string)$plain);
    $html_text = cv_expand((string)$html);
    $plain_part = $plain_text === '' ? null : cv_text_part($msg, 'text/plain');
    $html_part = $html_text === '' ? null : cv_text_part($msg, 'text/html');
    if ($plain_part !== null) {
        cv_part_insert($plain_part, $plain_text, false, (string)$where);
        $done = true;
    }
    if ($html_part !== null) {
        cv_part_insert($html_part, $html_text, true, (string)$where);
        $done = true;
    }
    return $done;
}

// Adds the field unless one of that name is there already.
function cv_add_header_once($msg, string $name, string $value): bool
{
    if (!($msg instanceof cv_class) || $msg->header->get_field_value($name) !== false) {
        return false;
    }
    return (bool)$msg->header->add_field($name, $value);
}

// An RFC 2047 word for a header text that is not plain ASCII.
function cv_header_text(string $text): string
{
    $text = str_replace(["\r", "\n"], ' ', $text);
    return preg_match('~[^\x20-\x7e]~', $text) ? '=?UTF-8?B?' . base64_encode($text) . '?=' : $text;
}

// Sends a short text message through the gateway's queue.
function cv_notify($to, $subject, $body): bool
{
    global $CV_SESSION;
    $to = trim(str_replace(["\r", "\n"], '', (string)$to));
    if ($to === '') {
        return false;
    }
    $domain = (string)($CV_SESSION['local_domain'] ?? 'localhost');
    $from = 'postmaster@' . ($domain === '' ? 'localhost' : $domain);
    $msg = cv_object('TMsg');
    $msg->as_text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        . "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
        . quoted_printable_encode(str_replace(["\r\n", "\r", "\n"], "\r\n", (string)$body)) . "\r\n";
    $msg->header->add_field('From', $from, 0);
    $msg->header->add_field('To', $to, 1);
    $msg->header->add_field('Subject', cv_header_text((string)$subject), 2);
    $msg->header->add_field('Date', date('r'), 3);
    return cv_send_mail($from, $to, $msg);
}

// Puts a tag before the subject, once.
function cv_tag_subject($msg, string $tag): void
{
    $tag = trim($tag);
    if ($tag === '' || !($msg instanceof cv_class)) {
        return;
    }
    $subject = (string)$msg->header->get_field_value('Subject');
    if (strpos($subject, $tag) === false) {
        $msg->header->set_field('Subject', $subject === '' ? $tag : $tag . ' ' . ltrim($subject));
    }
}

// The message's plain text and its HTML text without tags, in UTF-8.
function cv_msg_text($msg): string
{
    $plain = cv_text_part($msg, 'text/plain');
    $html = cv_text_part($msg, 'text/html');
    return ($plain !== null ? cv_part_text($plain) : '') . "\n" . ($html !== null ? cv_part_text($html) : '');
}

// A local sender address used by a client that may not send as us: not
// authenticated, not on a local network or one of `networks`, and (with
// `spf_pass`) not passed by SPF.
function cv_spoofed_sender(string $address, string $networks, bool $spf_pass): bool
{
    global $CV_SESSION;
    if (strpos($address, '@') === false || !cv_local_addr($address)) {
        return false;
    }
    if (!empty($CV_SESSION['is_auth']) || !empty($CV_SESSION['is_ip_local'])) {
        return false;
    }
    $ip = (string)($CV_SESSION['client_ip'] ?? '');
    if (trim($networks) !== '' && cv_ip_in_list($ip, $networks)) {
        return false;
    }
    if ($spf_pass && function_exists('spf_result') && spf_result($address) === SPF_PASS) {
        return false;
    }
    return true;
}

// The longest line of a text, trimmed: what tells that a text was added.
function cv_longest_line(string $text): string
{
    $best = '';
    foreach (preg_split('~\r\n|\r|\n~', $text) as $line) {
        $line = trim($line);
        if (strlen($line) > strlen($best)) {
            $best = $line;
        }
    }
    return $best;
}

// --- DNS and envelope checks ------------------------------------------------------

// Loopback, RFC 1918, link-local and CGNAT addresses: never asked about.
function cv_is_private_ip(string $ip): bool
{
    return cv_ip_in_list($ip, '127.0.0.0/8|10.0.0.0/8|172.16.0.0/12|192.168.0.0/16|169.254.0.0/16|100.64.0.0/10|0.0.0.0/8');
}

// "d.c.b.a" of an IPv4 address, "" for anything else.
function cv_reversed_ip(string $ip): string
{
    if (ip2long($ip) === false || substr_count($ip, '.') !== 3) {
        return '';
    }
    return implode('.', array_reverse(explode('.', $ip)));
}

// A blocklist answer that lists: inside 127.0.0.0/8, but not 127.0.0.1 nor
// 127.255.255.0/24 (the lists' error and "refused" codes).
function cv_dnsbl_answer_counts(string $answer): bool
{
    return cv_ip_in_list($answer, '127.0.0.0/8') && $answer !== '127.0.0.1'
        && !cv_ip_in_list($answer, '127.255.255.0/24');
}

// The client on the blocklists "zone=expected|zone=" (empty expected: any
// listing answer): false, or "zone=answer[ (txt)]" for the first hit.
// Cached in the session per zone list.
function cv_check_dnsbl(string $zones, $log = true, $get_txt = false)
{
    global $CV_SESSION;
    $ip = trim((string)($CV_SESSION['client_ip'] ?? ''));
    if (stripos($ip, '::ffff:') === 0) {
        $ip = substr($ip, 7);
    }
    $key = 'cv_dnsbl_' . sprintf('%u', crc32($zones));
    if (isset($CV_SESSION[$key])) {
        return $CV_SESSION[$key] === '' ? false : (string)$CV_SESSION[$key];
    }
    $reversed = cv_reversed_ip($ip);
    $hit = '';
    if ($reversed !== '' && !cv_is_private_ip($ip) && !cv_local_ip($ip)) {
        foreach (preg_split('~[|\r\n]+~', $zones, -1, PREG_SPLIT_NO_EMPTY) as $entry) {
            $parts = explode('=', trim($entry), 2);
            $zone = trim($parts[0]);
            $expected = trim($parts[1] ?? '');
            if ($zone === '') {
                continue;
            }
            try {
                $r = cv_dns_query($reversed . '.' . $zone, CV_DNS_A);
            } catch (\Exception $e) {
                $r = ['rcode' => -1, 'records' => []];
            }
            if ($r['rcode'] !== 0 && $r['rcode'] !== 3) {
                if ($log) {
                    cv_log_once('dnsbl:' . $zone, "!DNSBL $zone: lookup failed (rcode {$r['rcode']}), not listed");
                }
                continue;
            }
            foreach ($r['records'] as $rec) {
                $answer = (string)($rec['ip'] ?? '');
                if (!cv_dnsbl_answer_counts($answer) || ($expected !== '' && $answer !== $expected)) {
                    continue;
                }
                $hit = $zone . '=' . $answer;
                if ($get_txt) {
                    try {
                        $t = cv_dns_query($reversed . '.' . $zone, CV_DNS_TXT);
                        if (!empty($t['records'])) {
                            $hit .= ' (' . $t['records'][0]['txt'] . ')';
                        }
                    } catch (\Exception $e) {
                    }
                }
                if ($log) {
                    cv_log("DNSBL: client [$ip] listed on $hit", CV_LOG_HIGH);
                }
                break 2;
            }
        }
    }
    $CV_SESSION[$key] = $hit;
    return $hit === '' ? false : $hit;
}

// The SPF result for the sender (default: the session's; "" is the null
// sender, checked with the HELO name), cached per session.
function spf_result($sender = null, $ip = null, $helo = null): int
{
    global $CV_SESSION;
    $sender = trim((string)($sender ?? ($CV_SESSION['sender'] ?? '')));
    $ip = trim((string)($ip ?? ($CV_SESSION['client_ip'] ?? '')));
    $helo = trim((string)($helo ?? ($CV_SESSION['helo'] ?? '')));
    $prefix = $ip . '|' . strtolower($sender) . '|';
    $cached = (string)($CV_SESSION['cv_spf'] ?? '');
    if ($cached !== '' && strpos($cached, $prefix) === 0) {
        return (int)substr($cached, strlen($prefix));
    }
    try {
        $r = cv_spf_check($ip, $sender, $helo);
        $result = (int)$r['result'];
        $info = $r['mechanism'] . ($r['error'] !== '' ? ' (' . $r['error'] . ')' : '');
        $CV_SESSION['cv_spf_explanation'] = (string)$r['explanation'];
    } catch (\Exception $e) {
        $result = SPF_TEMPERROR;
        $info = $e->getMessage();
    }
    $CV_SESSION['cv_spf'] = $prefix . $result;
    $CV_SESSION['cv_spf_info'] = $info;
    return $result;
}

// "none", "pass", ... for a Received-SPF field and the logs.
function spf_result_name(int $result): string
{
    $names = ['none', 'pass', 'fail', 'softfail', 'neutral', 'permerror', 'temperror'];
    return $names[$result] ?? 'none';
}

// Counts one event of `kind` for `key` in a fixed window and says whether
// the count is now over `limit`. Keys share `buckets` counters (crc32), so
// the store stays bounded and the count is approximate by design.
function cv_rate_hit(string $kind, string $key, int $limit, int $window_s, int $buckets = 256): bool
{
    global $CV_GLOBAL;
    if ($limit <= 0 || $window_s <= 0) {
        return false;
    }
    $buckets = max(1, $buckets);
    $name = 'rl_' . $kind . '_' . (crc32(strtolower($key)) % $buckets);
    $now = time();
    $parts = explode(':', (string)($CV_GLOBAL[$name] ?? ''), 2);
    $start = (int)$parts[0];
    $count = (int)($parts[1] ?? 0);
    if ($now - $start >= $window_s || $start > $now) {
        $start = $now;
        $count = 0;
    }
    ++$count;
    $CV_GLOBAL[$name] = $start . ':' . $count;
    return $count > $limit;
}

// The registrable domain ("mail.example.co.uk" -> "example.co.uk") by the
// public suffix list beside this file; without the list, the last two labels.
function cv_org_domain(string $domain): string
{
    static $rules = null;
    $domain = strtolower(trim($domain, " \t."));
    if ($domain === '') {
        return '';
    }
    if ($rules === null) {
        $rules = [];
        $lines = @file(CV_API_PATH . 'public_suffix.txt', FILE_IGNORE_NEW_LINES | FILE_SKIP_EMPTY_LINES);
        foreach ($lines ?: [] as $line) {
            $line = trim($line);
            if ($line === '' || strpos($line, '//') === 0) {
                continue;
            }
            $rules[strtolower(preg_split('~\s~', $line)[0])] = true;
        }
        if (!$rules) {
            cv_log_once('psl', '!public_suffix.txt is missing: registrable domains use the last two labels');
        }
    }
    $labels = explode('.', $domain);
    $n = count($labels);
    // The longest matching suffix rule; an exception rule ("!") gives its
    // own name minus its first label; no rule: "*" (one label).
    $suffix = 1;
    for ($i = 0; $i < $n; ++$i) {
        $candidate = implode('.', array_slice($labels, $i));
        if (isset($rules['!' . $candidate])) {
            $suffix = $n - $i - 1;
            break;
        }
        $wild = $i + 1 < $n ? '*.' . implode('.', array_slice($labels, $i + 1)) : '';
        if (isset($rules[$candidate]) || ($wild !== '' && isset($rules[$wild]))) {
            $suffix = $n - $i;
            break;
        }
    }
    if (!$rules) {
        $suffix = 1;
    }
    if ($suffix >= $n) {
        return $domain;  // a public suffix itself
    }
    return implode('.', array_slice($labels, $n - $suffix - 1));
}

// The client's reverse DNS: "ok" (a PTR name whose addresses hold the
// client), "none", "mismatch", "generic" (the name matches a pattern of
// `generic`, "|"-separated, %OCTETS% the client's octets) or "tempfail".
// Cached in "cv_rdns" and "cv_rdns_name".
function cv_rdns_state(string $generic = ''): string
{
    global $CV_SESSION;
    if (isset($CV_SESSION['cv_rdns']) && $CV_SESSION['cv_rdns'] !== '') {
        return (string)$CV_SESSION['cv_rdns'];
    }
    $ip = trim((string)($CV_SESSION['client_ip'] ?? ''));
    $reversed = cv_reversed_ip($ip);
    $state = 'none';
    $name = '';
    if ($reversed !== '') {
        try {
            $ptr = cv_dns_query($reversed . '.in-addr.arpa', CV_DNS_PTR);
            if ($ptr['rcode'] !== 0 && $ptr['rcode'] !== 3) {
                $state = 'tempfail';
            } elseif (!empty($ptr['records'])) {
                $state = 'mismatch';
                foreach (array_slice($ptr['records'], 0, 10) as $rec) {
                    $candidate = (string)$rec['target'];
                    $a = cv_dns_query($candidate, CV_DNS_A);
                    if ($a['rcode'] !== 0 && $a['rcode'] !== 3) {
                        $state = 'tempfail';
                        continue;
                    }
                    foreach ($a['records'] as $arec) {
                        if ($arec['ip'] === $ip) {
                            $state = 'ok';
                            $name = $candidate;
                            break 2;
                        }
                    }
                }
            }
        } catch (\Exception $e) {
            $state = 'tempfail';
        }
    }
    if ($state === 'ok' && $generic !== '') {
        $o = explode('.', $ip);
        $octets = '(?:' . preg_quote($o[0] . '.' . $o[1] . '.' . $o[2] . '.' . $o[3], '~') . '|'
            . implode('[-._]?', array_map('preg_quote', $o)) . '|'
            . implode('[-._]?', array_map('preg_quote', array_reverse($o))) . ')';
        foreach (preg_split('~[|\r\n]+~', $generic, -1, PREG_SPLIT_NO_EMPTY) as $pattern) {
            $pattern = str_replace('%OCTETS%', $octets, trim($pattern));
            if ($pattern === '') {
                continue;
            }
            $m = @preg_match('~' . str_replace('~', '\~', $pattern) . '~i', $name);
            if ($m === false) {
                cv_log_once('rdns:' . $pattern, '!Invalid pattern: ' . $pattern);
            } elseif ($m) {
                $state = 'generic';
                break;
            }
        }
    }
    $CV_SESSION['cv_rdns'] = $state;
    $CV_SESSION['cv_rdns_name'] = $name;
    return $state;
}

// Why the HELO name fails the checks turned on in $checks (keys require,
// bare_ip, literal, fqdn, forged, dynamic, resolve; patterns "|"-separated),
// or "" when it passes.
function cv_helo_failure(array $checks, string $patterns = ''): string
{
    global $CV_SESSION;
    $helo = trim((string)($CV_SESSION['helo'] ?? ''));
    $ip = trim((string)($CV_SESSION['client_ip'] ?? ''));
    if ($helo === '') {
        return !empty($checks['require']) ? 'no HELO/EHLO' : '';
    }
    if ($helo[0] === '[') {
        $literal = rtrim(substr($helo, 1), ']');
        if (stripos($literal, 'ipv6:') === 0) {
            $literal = substr($literal, 5);
        }
        if (!empty($checks['literal']) && $literal !== $ip) {
            return 'address literal is not the client address';
        }
        return '';
    }
    if (!empty($checks['bare_ip']) && filter_var($helo, FILTER_VALIDATE_IP) !== false) {
        return 'bare IP address';
    }
    foreach (preg_split('~[|\r\n]+~', $patterns, -1, PREG_SPLIT_NO_EMPTY) as $pattern) {
        $pattern = trim($pattern);
        $m = $pattern === '' ? 0 : @preg_match('~' . str_replace('~', '\~', $pattern) . '~i', $helo);
        if ($m === false) {
            cv_log_once('helo:' . $pattern, '!Invalid pattern: ' . $pattern);
        } elseif ($m) {
            return 'matches ' . $pattern;
        }
    }
    $lower = strtolower(rtrim($helo, '.'));
    if (!empty($checks['fqdn'])) {
        $dot = strrpos($lower, '.');
        if ($dot === false || !cv_known_tld(substr($lower, $dot + 1))) {
            return 'not a fully qualified domain name';
        }
    }
    if (!empty($checks['forged'])) {
        $ours = strtolower((string)($CV_SESSION['local_domain'] ?? ''));
        $own = strtolower((string)gethostname());
        if (!cv_is_outgoing() && empty($CV_SESSION['is_auth'])
                && (($ours !== '' && $lower === $ours) || ($own !== '' && $lower === $own))) {
            return 'forged (our own name)';
        }
    }
    if (!empty($checks['dynamic']) && $ip !== '') {
        $o = explode('.', $ip);
        if (count($o) === 4 && preg_match('~' . implode('[-._]?', array_map('preg_quote', $o)) . '|'
                . implode('[-._]?', array_map('preg_quote', array_reverse($o))) . '~', $lower)) {
            return 'holds the client address (dynamic)';
        }
    }
    if (!empty($checks['resolve'])) {
        try {
            $r = cv_dns_query($lower, CV_DNS_A);
            if ($r['rcode'] === 3 || ($r['rcode'] === 0 && empty($r['records']))) {
                return 'does not resolve';
            }
        } catch (\Exception $e) {
        }
    }
    return '';
}

// The sender domain in DNS: "ok", "nxdomain" (neither MX nor address),
// "nullmx" (RFC 7505) or "tempfail".
function cv_sender_domain_state(string $domain): string
{
    $domain = strtolower(trim($domain, " \t."));
    if ($domain === '') {
        return 'ok';
    }
    try {
        $mx = cv_dns_query($domain, CV_DNS_MX);
        if ($mx['rcode'] !== 0 && $mx['rcode'] !== 3) {
            return 'tempfail';
        }
        if (count($mx['records']) === 1 && $mx['records'][0]['target'] === '.') {
            return 'nullmx';
        }
        if (!empty($mx['records'])) {
            return 'ok';
        }
        if ($mx['rcode'] === 3) {
            return 'nxdomain';
        }
        $a = cv_dns_query($domain, CV_DNS_A);
        if ($a['rcode'] !== 0 && $a['rcode'] !== 3) {
            return 'tempfail';
        }
        if (!empty($a['records'])) {
            return 'ok';
        }
        $aaaa = cv_dns_query($domain, CV_DNS_AAAA);
        if ($aaaa['rcode'] !== 0 && $aaaa['rcode'] !== 3) {
            return 'tempfail';
        }
        return empty($aaaa['records']) ? 'nxdomain' : 'ok';
    } catch (\Exception $e) {
        return 'tempfail';
    }
}

// Whether the client looks suspicious to the greylist filter's "suspicious"
// mode, from what earlier filters of the session found.
function cv_greylist_suspicious(): bool
{
    global $CV_SESSION;
    $s = $CV_SESSION;
    $rdns = (string)($s['cv_rdns'] ?? '');
    if ($rdns === '' ) {
        $rdns = cv_rdns_state();
    }
    if ($rdns === 'none' || $rdns === 'generic' || $rdns === 'mismatch') {
        return true;
    }
    if ((string)($s['cv_dnsbl'] ?? '') !== '' || !empty($s['cv_gbudb_caution'])
            || !empty($s['cv_helo_fail'])) {
        return true;
    }
    if (function_exists('cv_spf_check')) {
        $spf = spf_result();
        return $spf === SPF_SOFTFAIL || $spf === SPF_FAIL || $spf === SPF_NONE;
    }
    return false;
}

// Greylisting of one triplet (client network, sender, recipient): true when
// the recipient is to be refused for now. The state lives in the e-mail
// list under "<24 hex digits of sha1>@greylist.invalid": unknown -> added as
// bad for `window_h` and refused; bad and younger than `delay_min` ->
// refused; bad and older -> promoted to good for `pass_days`; good -> passes
// and is renewed. Passes per network are counted, and with `awl_count` > 0
// the network is whitelisted after that many.
function cv_greylist_refuse(string $rcpt, int $delay_min, int $window_h, int $pass_days, int $awl_count, int $mask): bool
{
    global $CV_SESSION;
    $ip = trim((string)($CV_SESSION['client_ip'] ?? ''));
    $net = $ip;
    if ($mask === 24 && cv_reversed_ip($ip) !== '') {
        $net = long2ip(ip2long($ip) & 0xFFFFFF00) . '/24';
    }
    $sender = strtolower(trim((string)($CV_SESSION['sender'] ?? '')));
    $sender = $sender === '' ? '<>' : $sender;
    $awl = substr(sha1($net), 0, 24) . '@greylist-awl.invalid';
    $awl_entry = cv_email_in_list($awl);
    if (is_array($awl_entry) && $awl_entry['in_list'] && $awl_entry['is_good']) {
        return false;
    }
    $key = substr(sha1($net . '|' . $sender . '|' . strtolower(trim($rcpt))), 0, 24) . '@greylist.invalid';
    $entry = cv_email_in_list($key);
    if (!is_array($entry)) {
        cv_log_once('greylist', '!Greylisting skipped: the e-mail list cannot be asked');
        return false;
    }
    if (!$entry['in_list']) {
        cv_add_email_to_list($key, false, 'greylist', max(1, $window_h) * 60, false);
        return true;
    }
    if ($entry['is_good']) {
        cv_add_email_to_list($key, true, 'greylist pass', max(1, $pass_days) * 1440, true);
        return false;
    }
    $expire = strtotime((string)$entry['expire']);
    $first_seen = $expire === false ? time() : $expire - max(1, $window_h) * 3600;
    if (time() - $first_seen < $delay_min * 60) {
        return true;
    }
    cv_add_email_to_list($key, true, 'greylist pass', max(1, $pass_days) * 1440, true);
    if ($awl_count > 0) {
        $passes = 1;
        if (is_array($awl_entry) && $awl_entry['in_list']
                && preg_match('~^greylist (\d+)$~', (string)$awl_entry['reason'], $m)) {
            $passes = (int)$m[1] + 1;
        }
        cv_add_email_to_list($awl, $passes >= $awl_count, 'greylist ' . $passes, max(1, $pass_days) * 1440, true);
    }
    return false;
}

// Helpers of later stages (message objects, scanners and delivery) are added
// here with the filters that use them.

// The registrable domains of the links in `text` (http, https and "www."
// forms), each once, at most `max`.
function cv_link_domains(string $text, int $max = 50): array
{
    $domains = [];
    if (!preg_match_all('~(?:https?://|\bwww\.)([a-z0-9.-]+\.[a-z]{2,63})\b~i', $text, $m)) {
        return [];
    }
    foreach ($m[1] as $host) {
        $domain = cv_org_domain(strtolower(rtrim($host, '.')));
        if ($domain !== '' && !in_array($domain, $domains, true)) {
            $domains[] = $domain;
            if (count($domains) >= $max) {
                break;
            }
        }
    }
    return $domains;
}

// The link domains of `text` on the URI blocklists "zone=expected|zone="
// (empty expected: any listing answer): false, or "domain.zone=answer" for
// the first hit.
function cv_check_surbl(string $text, $zones, $log = true)
{
    $domains = cv_link_domains($text);
    foreach (preg_split('~[|\r\n]+~', (string)$zones, -1, PREG_SPLIT_NO_EMPTY) as $entry) {
        $parts = explode('=', trim($entry), 2);
        $zone = trim($parts[0]);
        $expected = trim($parts[1] ?? '');
        if ($zone === '') {
            continue;
        }
        foreach ($domains as $domain) {
            try {
                $r = cv_dns_query($domain . '.' . $zone, CV_DNS_A);
            } catch (\Exception $e) {
                continue;
            }
            foreach ($r['rcode'] === 0 ? $r['records'] : [] as $rec) {
                $answer = (string)($rec['ip'] ?? '');
                if (!cv_dnsbl_answer_counts($answer) || ($expected !== '' && $answer !== $expected)) {
                    continue;
                }
                $hit = $domain . '.' . $zone . '=' . $answer;
                if ($log) {
                    cv_log("SURBL: link domain $domain listed on $zone=$answer", CV_LOG_HIGH);
                }
                return $hit;
            }
        }
    }
    return false;
}

// --- scanners --------------------------------------------------------------------

// The session's message scanned by clamd: "status" clean, infected or error,
// "name" (the virus found), "line" (clamd's reply, or why there is none).
function cv_clamd_verdict($host = '127.0.0.1', $port = 3310, $max_kb = 25600): array
{
    $max_kb = (int)$max_kb > 0 ? (int)$max_kb : 25600;
    $line = trim((string)cv_scan_clamd((string)$host, (int)$port, null, $max_kb * 1024));
    if (preg_match('~^(?:\d+: )?stream: (.+) FOUND$~', $line, $m)) {
        return ['status' => 'infected', 'name' => $m[1], 'line' => $line];
    }
    if (preg_match('~^(?:\d+: )?stream: OK$~', $line)) {
        return ['status' => 'clean', 'name' => '', 'line' => $line];
    }
    return ['status' => 'error', 'name' => '', 'line' => $line === '' ? 'no reply from clamd at ' . $host . ':' . (int)$port : $line];
}

// The Message Sniffer result of the session's message, asked once per run;
// 0 while the engine is off, on failure and for codes above 63.
function snf_result(): int
{
    if (array_key_exists('cv_snf_result', $GLOBALS)) {
        return $GLOBALS['cv_snf_result'];
    }
    $code = 0;
    if (cv_snf_active()) {
        try {
            $code = snf_scan_str();
        } catch (\Exception $e) {
            cv_log_once('snf:' . $e->getMessage(), '!Message Sniffer: ' . $e->getMessage());
            $code = 0;
        }
    }
    $code = is_int($code) && $code >= 0 && $code <= 63 ? $code : 0;
    $GLOBALS['cv_snf_result'] = $code;
    return $code;
}

// The GBUdb result of the client address, asked once per session ("cv_gbudb");
// 0 while the engine is off and on failure.
function gbudb_test_ip(): int
{
    global $CV_SESSION;
    if (isset($CV_SESSION['cv_gbudb'])) {
        return (int)$CV_SESSION['cv_gbudb'];
    }
    if (!cv_snf_active()) {
        return 0;
    }
    try {
        $code = snf_test_ip();
    } catch (\Exception $e) {
        cv_log_once('gbudb:' . $e->getMessage(), '!GBUdb: ' . $e->getMessage());
        return 0;
    }
    $CV_SESSION['cv_gbudb'] = is_int($code) ? $code : 0;
    return (int)$CV_SESSION['cv_gbudb'];
}

// Drops the message's Authentication-Results fields that carry our
// authserv-id (RFC 8601 section 5) and writes one from "tx_spf" and
// "tx_dkim". Returns the value written.
function cv_auth_result($msg, string $authserv_id = ''): string
{
    global $CV_SESSION;
    if (!($msg instanceof cv_class)) {
        return '';
    }
    $id = trim($authserv_id) !== '' ? trim($authserv_id) : php_uname('n');
    $id = preg_replace('~[^A-Za-z0-9.-]~', '', $id);
    $header = $msg->header;
    $fields = preg_split('~\r\n(?![ \t])~', rtrim((string)$header->as_text, "\r\n"));
    $kept = [];
    foreach ($fields as $field) {
        if (preg_match('~^Authentication-Results[ \t]*:(.*)$~is', $field, $m)) {
            $value = ltrim(preg_replace('~\([^)]*\)~', '', str_replace(["\r\n", "\t"], ' ', $m[1])));
            $claimed = strtolower(trim(explode(' ', trim(explode(';', $value, 2)[0]), 2)[0]));
            if ($claimed === strtolower($id)) {
                continue;
            }
        }
        $kept[] = $field;
    }
    if (count($kept) !== count($fields)) {
        $header->as_text = implode("\r\n", $kept) . "\r\n";
    }
    $results = [];
    if (isset($CV_SESSION['tx_spf'])) {
        $sender = (string)($CV_SESSION['sender'] ?? '');
        $results[] = 'spf=' . spf_result_name((int)$CV_SESSION['tx_spf'])
            . ($sender !== '' ? ' smtp.mailfrom=' . $sender : ' smtp.helo=' . (string)($CV_SESSION['helo'] ?? ''));
    }
    if (isset($CV_SESSION['tx_dkim'])) {
        [$result, $domain] = array_pad(explode(';', (string)$CV_SESSION['tx_dkim'], 2), 2, '');
        $results[] = 'dkim=' . $result . ($domain !== '' ? ' header.d=' . $domain : '');
    }
    $value = $id . '; ' . ($results === [] ? 'none' : implode('; ', $results));
    $header->add_field('Authentication-Results', $value, 0);
    return $value;
}

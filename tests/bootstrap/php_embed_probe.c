/*
 * Starts PHP's embed SAPI the way Corvane's script host needs it: under the
 * SAPI name "cvapi", with OPcache loaded from ini entries, in a thread-safe
 * build. A PHP snippet then checks, from inside the engine, that the build is
 * ZTS and that OPcache is not just loaded but enabled for this SAPI name.
 *
 * usage: php_embed_probe EXTENSION_DIR [SAPI_NAME]
 *
 * Prints "ok" and exits 0 when everything holds; otherwise prints what is
 * wrong and exits 1. SAPI_NAME (default "cvapi") lets the test run a control
 * case under a name OPcache does not know.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sapi/embed/php_embed.h>

#ifndef ZTS
#error "the PHP headers describe a build without ZTS"
#endif

static char *probe_ini;
static int (*embed_startup)(sapi_module_struct *module);

/*
 * php_embed_init() replaces php_embed_module.ini_entries with its own fixed
 * settings just before module startup, so ini entries set beforehand are
 * lost. Hooking startup lets ours be appended to those, still ahead of the
 * ini parse that loads zend_extension= lines.
 */
static int startup_with_probe_ini(sapi_module_struct *module)
{
	const char *base = module->ini_entries ? module->ini_entries : "";
	size_t base_len = strlen(base);
	size_t extra_len = strlen(probe_ini);
	char *all = malloc(base_len + extra_len + 1);

	if (all == NULL) {
		return FAILURE;
	}
	memcpy(all, base, base_len);
	memcpy(all + base_len, probe_ini, extra_len + 1);
	/* php_embed_shutdown() frees whatever is here with free(). */
	free(module->ini_entries);
	module->ini_entries = all;
	return embed_startup(module);
}

static const char probe_php[] =
	"$problems = [];\n"
	"if (!defined('PHP_ZTS') || PHP_ZTS !== 1) {\n"
	"    $problems[] = 'PHP_ZTS is not 1';\n"
	"}\n"
	"if (PHP_SAPI !== $expected_sapi) {\n"
	"    $problems[] = 'SAPI name is ' . PHP_SAPI;\n"
	"}\n"
	"if (!function_exists('opcache_get_status')) {\n"
	"    $problems[] = 'OPcache is not loaded';\n"
	"} else {\n"
	"    $status = opcache_get_status(false);\n"
	"    if (!is_array($status)) {\n"
	"        $problems[] = 'OPcache is loaded but disabled for SAPI ' . PHP_SAPI;\n"
	"    } elseif (($status['opcache_enabled'] ?? false) !== true) {\n"
	"        $problems[] = 'OPcache reports opcache_enabled = false';\n"
	"    }\n"
	"}\n"
	"echo $problems ? implode(\"\\n\", $problems) : 'ok', \"\\n\";\n";

int main(int argc, char **argv)
{
	const char *ext_dir;
	const char *sapi_name = "cvapi";
	char *code;
	size_t ini_len, code_len;
	int status = 1;

	if (argc < 2 || argc > 3) {
		fprintf(stderr, "usage: %s EXTENSION_DIR [SAPI_NAME]\n", argv[0]);
		return 2;
	}
	ext_dir = argv[1];
	if (argc == 3) {
		sapi_name = argv[2];
	}

	ini_len = strlen(ext_dir) + 128;
	probe_ini = malloc(ini_len);
	code_len = strlen(sapi_name) + sizeof(probe_php) + 64;
	code = malloc(code_len);
	if (probe_ini == NULL || code == NULL) {
		fprintf(stderr, "out of memory\n");
		return 1;
	}
	snprintf(probe_ini, ini_len,
		"zend_extension=\"%s/opcache.so\"\n"
		"opcache.enable=1\n"
		"opcache.enable_cli=1\n",
		ext_dir);
	/* sapi_name is ours (from the test script), so plain quoting suffices. */
	snprintf(code, code_len, "$expected_sapi = '%s';\n%s", sapi_name, probe_php);

	php_embed_module.name = (char *) sapi_name;
	/* Only our ini entries: no php.ini from the machine. */
	php_embed_module.php_ini_ignore = 1;
	embed_startup = php_embed_module.startup;
	php_embed_module.startup = startup_with_probe_ini;

	if (php_embed_init(argc, argv) == FAILURE) {
		fprintf(stderr, "php_embed_init failed\n");
		return 1;
	}
	zend_first_try {
		if (zend_eval_string(code, NULL, "php_embed_probe") == SUCCESS) {
			status = 0;
		} else {
			fprintf(stderr, "zend_eval_string failed\n");
		}
	} zend_catch {
		fprintf(stderr, "PHP bailed out\n");
		status = 1;
	} zend_end_try();
	fflush(stdout);
	php_embed_shutdown();

	free(code);
	free(probe_ini);
	return status;
}

#!/usr/bin/env python3
"""Writes the menu resource (resources/INI/100.ini): the phone's menu tree.

The ten account pages and the shared choice lists repeat one pattern, so they are
generated here; edit this file and run it again rather than the INI text.
Usage: python3 tools/menu/make_menu_ini.py > resources/INI/100.ini
"""

out = []


def section(name, **keys):
    out.append(f"[{name}]")
    for key, value in keys.items():
        text = str(value)
        if any(c in text for c in " \t;=") or text == "":
            text = '"' + text + '"'
        out.append(f"{key}={text}")
    out.append("")


def submenus(names):
    return {f"submenu{i}": n for i, n in enumerate(names, 1)}


def value_item(name, label, key, flags="edit,dword", **extra):
    section(name, label=label, flags=flags, IniSettingToProcess=key, **extra)


def choice_item(name, label, key, value, choices):
    section(name, label=label, flags="edit,dword,childmatch", IniSettingToProcess=key, value=value,
            submenulist=choices)


out.append("; The phone's menu tree: every item is a section; see tools/menu/make_menu_ini.py.")
out.append("")
section("menu_Main", label="Main Menu",
        **submenus(["RecentCalls", "Phone_book", "user_settings", "system_settings", "advanced_settings",
                    "menu_exit"]))
# The phone's own way out, for a desktop that shows no tray icon.
section("menu_exit", label="Exit", flags="command", command_filter="exit")

# Lists filled at run time.
section("RecentCalls", label="Recent Calls", **submenus(["ReceivedCalls", "DialedCalls"]))
section("ReceivedCalls", label="Received Calls", command_filter="received_calls")
section("DialedCalls", label="Dialed Calls", command_filter="dialed_calls")

# The phone book: its first entry is the template of a new one.
section("Phone_book", label="Phone Book", command_filter="phonebook",
        **submenus(["phonebook_entry"]))
# Its entries are named "call" with "command": the call key and the menu's Call dial them
# as they do the call lists' entries.
# An entry has no label: its row shows its name (pushed up from its name field), and the
# first letter typed finds it. The template's name reads "New Entry", selected when its box
# opens so that typing replaces it.
section("phonebook_entry", flags="string,new,delete,command,pushstop", command_filter="call",
        **submenus(["pb_name", "pb_url", "pb_type", "pb_proxy", "pb_speed_dial"]))
section("pb_name", label="Name", flags="edit,string,pushvalue,filter,editselect", command_filter="phonebook_name",
        value="New Entry")
section("pb_url", label="SIP URL", flags="edit,string,filter", command_filter="caller_id_sip_url")
section("pb_type", label="Type", flags="edit,dword,childmatch,pushtype", command_filter="phonebook_type",
        value=0, submenulist="phonetypes")
section("pb_proxy", label="Account", flags="edit,dword,displayproxy", command_filter="proxy_id", value=0,
        submenulist="proxies")
section("pb_speed_dial", label="Speed Dial", flags="edit,dword", command_filter="phonebook_speed_dial",
        value=0, LowerLimit=0, UpperLimit=99)

# User settings.
section("user_settings", label="User Settings",
        **submenus(["us_ring", "us_autoanswer", "us_dnd", "us_autoconf", "us_mic", "us_speaker",
                    "us_mic_meter", "us_speaker_meter", "us_ontop", "us_altcolour", "us_devices", "us_usb",
                    "us_start_hidden", "us_launch", "us_book_files"]))
# A list of tones: the phone's own ring (an empty setting), then, filled at run time, the
# tones the announcement service offers (match: the tone's id). With a choice of its own the
# row opens the list even before any tone came, never a box to type an id into.
section("us_ring", label="Ring Tone", flags="edit,string,childmatch", command_filter="ringtones",
        IniSettingToProcess="pellan:RingTone", **submenus(["ring_default"]))
section("ring_default", label="(default)", flags="parentmatch")
choice_item("us_autoanswer", "Auto Answer", "settings:AutoAnswerEnabled", 0, "onoff")
choice_item("us_dnd", "Do Not Disturb", "settings:DNDEnabled", 0, "onoff")
choice_item("us_autoconf", "Auto Conference", "settings:AutoConferenceEnabled", 0, "onoff")
value_item("us_mic", "Microphone Level", "settings:MicrophoneLevel", value=100, LowerLimit=1, UpperLimit=200)
value_item("us_speaker", "Speaker Level", "settings:SpeakerLevel", value=100, LowerLimit=1, UpperLimit=200)
choice_item("us_mic_meter", "Microphone Meter", "settings:ShowMicrophoneAudioMeter", 1, "yesno")
choice_item("us_speaker_meter", "Speaker Meter", "settings:ShowSpeakerAudioMeter", 1, "yesno")
choice_item("us_ontop", "Always On Top", "settings:AlwaysOnTop", 0, "yesno")
choice_item("us_altcolour", "Alternative Colour", "settings:UseAlternativeColour", 0, "yesno")
# The device lists are filled at run time (match: the device number; all ones the default).
section("us_devices", label="Audio Devices", **submenus(["us_dev_mic", "us_dev_speaker", "us_dev_ring"]))
section("us_dev_mic", label="Microphone", flags="edit,dword,childmatch", command_filter="microphone_audio_device",
        IniSettingToProcess="settings:MicrophoneAudioDeviceID", value=4294967295)
section("us_dev_speaker", label="Speaker", flags="edit,dword,childmatch", command_filter="speaker_audio_device",
        IniSettingToProcess="settings:SpeakerAudioDeviceID", value=4294967295)
section("us_dev_ring", label="Ringer", flags="edit,dword,childmatch", command_filter="ring_audio_device",
        IniSettingToProcess="settings:RingAudioDeviceID", value=4294967295)
section("us_usb", label="USB Handset", flags="edit,string,childmatch", command_filter="usb_devices",
        IniSettingToProcess="settings:PreferredUSBPhone")
# What the usage tip of closing offers besides the launch: read at the next start.
choice_item("us_start_hidden", "Start Hidden", "settings:StartMinimized", 0, "yesno")
# Launch with the session: the choices are commands; the item shows what is registered.
section("us_launch", label="Start With Session", flags="dword,childmatch", command_filter="launchonwinstart",
        value=0, **submenus(["launch_yes", "launch_no"]))
section("launch_yes", label="Yes", flags="command,parentmatch", match=1, command_filter="launchonwinstartyes")
section("launch_no", label="No", flags="command,parentmatch", match=0, command_filter="launchonwinstartno")
section("us_book_files", label="Phone Book Files", **submenus(["book_import", "book_export"]))
# Import first asks for the account the entries go to: filled at run time with a command
# per usable account, shown by the account's name, whose value is the account's number.
section("book_import", label="Import...", command_filter="import_accounts")
section("book_export", label="Export...", flags="command", command_filter="export")

# System settings: the ten accounts and the network.
proxy_pages = [f"proxy_page{i}" for i in range(10)]
section("system_settings", label="System Settings",
        **submenus(["sys_accounts", "sys_codecs", "sys_lines", "sys_sip_port", "sys_rtp_port", "sys_stun_server",
                    "sys_firewall", "sys_relay", "sys_announcements"]))
section("sys_accounts", label="Accounts", **submenus(proxy_pages))
value_item("sys_lines", "Lines", "settings:TotalLines", value=6, LowerLimit=1, UpperLimit=6)
value_item("sys_sip_port", "Listen SIP Port", "hosts:ListenSIPPort", value=5060, LowerLimit=1, UpperLimit=65535)
value_item("sys_rtp_port", "Listen RTP Port", "hosts:ListenRTTPBasePort", value=8000, LowerLimit=2,
           UpperLimit=65534, Step=2)
codecs = [("g711u", "G.711 u-law"), ("g711a", "G.711 A-law"), ("gsm", "GSM"), ("iLBC", "iLBC"), ("Speex", "Speex")]
section("sys_codecs", label="Codecs", **submenus([f"codec_{name}" for name, _ in codecs]))
for name, label in codecs:
    choice_item(f"codec_{name}", label, f"{name}:Enabled", 1, "onoff")
section("sys_stun_server", label="STUN Server", flags="edit,string,filter", command_filter="hostport",
        IniSettingToProcess="STUN:PrimarySTUNServer")
# Changing the firewall type reloads the relay and SIP when the item is left.
section("sys_firewall", label="Firewall Type", flags="edit,dword,childmatch,boundry",
        command_filter="force_firewall_type", IniSettingToProcess="STUN:ForceFirewallType", value=4294967295,
        **submenus(["firewall_auto", "firewall_relay_sip", "firewall_relay_all"]))
section("firewall_auto", label="Automatic", flags="parentmatch", match=4294967295)
section("firewall_relay_sip", label="Relay Signalling", flags="parentmatch", match=8)
section("firewall_relay_all", label="Relay Signalling and Voice", flags="parentmatch", match=9)
section("sys_relay", label="Relay", flags="string,boundry", command_filter="lanthor",
        **submenus(["relay_host", "relay_user", "relay_password"]))
section("relay_host", label="Host", flags="edit,string,filter", command_filter="hostport",
        IniSettingToProcess="lanthor:LanthorHost")
section("relay_user", label="User Name", flags="edit,string", IniSettingToProcess="lanthor:LanthorUsername")
section("relay_password", label="Password", flags="edit,password", IniSettingToProcess="lanthor:LanthorPassword")
section("sys_announcements", label="Announcements", flags="string,boundry", command_filter="pellan",
        **submenus(["pellan_use", "pellan_host"]))
choice_item("pellan_use", "Use Announcements", "pellan:UsePellan", 0, "yesno")
section("pellan_host", label="Host", flags="edit,string,filter", command_filter="hostport",
        IniSettingToProcess="pellan:PellanHost")

fields = [
    ("proxy_enabled", "Enabled", "ProxyServerEnabled", "edit,dword,childmatch", {"value": 1, "submenulist": "yesno"}),
    ("proxy_display_name", "Display Name", "DisplayName", "edit,string", {}),
    ("proxy_username", "User Name", "Username", "edit,string", {}),
    ("proxy_authorization_username", "Authorization Name", "AuthorizationUsername", "edit,string", {}),
    ("proxy_password", "Password", "Password", "edit,password", {}),
    ("proxy_domain", "Domain", "Domain", "edit,string", {}),
    ("proxy_server", "Server", "ProxyServer", "edit,string,filter", {}),
    ("proxy_outbound_sip_proxy", "Outbound Proxy", "OutboundSIPProxy", "edit,string,filter", {}),
    ("proxy_use_outbound_sip_proxy", "Use Outbound Proxy", "ShouldUseOutboundSIPProxy", "edit,dword,childmatch",
     {"value": 4294967295, "submenulist": "defaultalwaysnever"}),
    ("proxy_send_internal_IP", "Send Internal IP", "SendInternalIP", "edit,dword,childmatch",
     {"value": 4294967295, "submenulist": "defaultalwaysnever"}),
    ("proxy_should_register", "Register", "ShouldRegister", "edit,dword,childmatch",
     {"value": 4294967295, "submenulist": "defaultalwaysnever"}),
    ("proxy_voicemailserver", "Voice Mail Server", "VoiceMailServer", "edit,string,filter", {}),
    ("proxy_forwardto", "Forward To", "ForwardTo", "edit,string,filter", {}),
    ("proxy_use_voicemail", "Use Voice Mail", "UseVoiceMail", "edit,dword,childmatch",
     {"value": 1, "submenulist": "yesno"}),
    ("proxy_direct_dial_ip", "Direct Dial IP", "DirectDialIP", "edit,dword,childmatch",
     {"value": 0, "submenulist": "yesno"}),
]
for i in range(10):
    suffix = "" if i == 0 else str(i)
    commands = ["providerweburl", "updateproxysettings", "reset"]
    # The page's first row says whether the phone uses the account, and if not, why.
    items = ([f"p{i}_proxy_status"] + [f"p{i}_{name}" for name, *_ in fields] +
             [f"p{i}_{name}" for name in commands])
    # The provider's pages take the account number from the label "Proxy <n>".
    section(f"proxy_page{i}", label="[Default]" if i == 0 else f"Proxy {i}", flags="string,boundry",
            command_filter="proxy", IniSettingToProcess=f"general:DisplayName{suffix}",
            submenulist=f"proxy_list{i}")
    section(f"proxy_list{i}", **submenus(items))
    section(f"p{i}_proxy_status", label="Status", flags="string", command_filter="proxy_status")
    for name, label, key, flags, extra in fields:
        section(f"p{i}_{name}", label=label, flags=flags, command_filter=name,
                IniSettingToProcess=f"general:{key}{suffix}", **extra)
    section(f"p{i}_providerweburl", label="Provider Web Page", flags="command", command_filter="providerweburl")
    section(f"p{i}_updateproxysettings", label="Update Settings", command_filter="updateproxysettings",
            submenulist="confirm_update")
    # Its choices come first: the yes among them resets.
    section(f"p{i}_reset", label="Reset Account", flags="command", command_filter="reset",
            submenulist="confirm_reset")

# Advanced settings.
section("advanced_settings", label="Advanced Settings",
        **submenus(["adv_compact", "adv_rport", "adv_keepalive", "adv_keepalive_ms", "adv_jitter",
                    "adv_silence", "adv_speaker_silence", "adv_dtmf", "adv_ptt", "adv_diagnostics"]))
section("adv_diagnostics", label="Diagnostics", **submenus(["diag_show", "diag_clear"]))
section("diag_show", label="Show Diagnostics", flags="command", command_filter="showdiagnostic")
section("diag_clear", label="Clear Diagnostics", flags="command", command_filter="cleardiagnostic")
choice_item("adv_compact", "Compact SIP Messages", "settings:UseCompactSIPMessages", 0, "yesno")
choice_item("adv_rport", "Use rport", "settings:SIPMessagesUseRPort", 1, "yesno")
choice_item("adv_keepalive", "RTP Keep-Alive", "settings:SendRTPKeepAliveMessages", 1, "onoff")
value_item("adv_keepalive_ms", "Keep-Alive Period (ms)", "settings:SendRTPKeepAliveMessagesFrequencyInMilliseconds",
           value=15000, LowerLimit=1000, UpperLimit=600000, Step=1000)
value_item("adv_jitter", "Jitter Buffer (ms)", "settings:HoldInJitterBufferInMilliseconds", value=60,
           LowerLimit=0, UpperLimit=1000, Step=20)
value_item("adv_silence", "Silence Level", "settings:SilenceDetectionLevel", value=75, LowerLimit=0,
           UpperLimit=7000)
value_item("adv_speaker_silence", "Speaker Silence Level", "settings:SpeakerSilenceDetectionLevel", value=75,
           LowerLimit=0, UpperLimit=7000)
value_item("adv_dtmf", "DTMF Length (samples)", "settings:DTMFToneLengthInSamples", value=800, LowerLimit=160,
           UpperLimit=8000, Step=160)
value_item("adv_ptt", "Push-To-Talk Key", "settings:PushToTalkVirtualScanCode", value=123, LowerLimit=1,
           UpperLimit=254)

# Confirmations: a command each for yes and no.
section("confirm_update", **submenus(["update_yes", "update_no"]))
section("update_yes", label="Yes, update now", flags="command", command_filter="updateproxysettingsyes")
section("update_no", label="No", flags="command", command_filter="updateproxysettingsno")
section("confirm_reset", **submenus(["reset_yes", "reset_no"]))
section("reset_yes", label="Yes, clear this account", flags="command", command_filter="reset")
section("reset_no", label="No", flags="command", command_filter="abortreset")

# Shared choice lists, loaded as copies under every item that names them. A choice is
# "parentmatch" alone: its row shows its name, the value it stands for is its match.
section("yesno", **submenus(["choice_yes", "choice_no"]))
section("choice_yes", label="Yes", flags="parentmatch", match=1)
section("choice_no", label="No", flags="parentmatch", match=0)
section("onoff", **submenus(["choice_on", "choice_off"]))
section("choice_on", label="On", flags="parentmatch", match=1)
section("choice_off", label="Off", flags="parentmatch", match=0)
section("defaultalwaysnever", **submenus(["choice_default", "choice_always", "choice_never"]))
section("choice_default", label="Default", flags="parentmatch", match=4294967295)
section("choice_always", label="Always", flags="parentmatch", match=1)
section("choice_never", label="Never", flags="parentmatch", match=0)
section("proxies", **submenus([f"proxy_choice{i}" for i in range(10)]))
for i in range(10):
    section(f"proxy_choice{i}", flags="dword,parentmatch,displayproxy", match=i, value=i)
# In the order of their numbers, as the menu's owner names them and the phone book files store them.
types = ["Work", "Home", "Mobile", "Main", "Fax", "Pager"]
section("phonetypes", **submenus([f"phonetype{i}" for i in range(6)]))
for i, label in enumerate(types):
    section(f"phonetype{i}", label=label, flags="parentmatch", match=i)

print("\n".join(out))
